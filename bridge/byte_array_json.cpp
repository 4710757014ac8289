#include "bridge/byte_array_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace velmora::bridge {
namespace {

// Each byte's digits and a comma in the low four bytes (little-endian, as
// they land in memory), the count of those characters above them: one load
// gives both what to copy and how far the cursor moves.
constexpr std::array<std::uint64_t, 256> make_table() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    std::array<char, 4> text{};
    unsigned length = 0;
    if (value >= 100)
      text[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10)
      text[length++] = static_cast<char>('0' + value / 10 % 10);
    text[length++] = static_cast<char>('0' + value % 10);
    text[length++] = ',';
    std::uint64_t entry = std::uint64_t{length} << 32;
    for (unsigned i = 0; i < 4; ++i)
      entry |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    table[value] = entry;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = make_table();

// The last entry's four-byte copy may run up to two bytes past the text.
constexpr std::size_t kSlack = 2;

inline char* put(char* cursor, unsigned char value) {
  const std::uint64_t entry = kTable[value];
  const auto text = static_cast<std::uint32_t>(entry);
  std::memcpy(cursor, &text, 4);
  return cursor + (entry >> 32);
}

// Bytes of ten or more plus bytes of a hundred or more: the digits beyond one
// per byte. Eight bytes at a time, each byte's comparisons done in its own
// lane of a 64-bit word (the compiler does not vectorise the plain loop at
// this optimisation level, and this is the reply's first pass over a file).
std::uint64_t extra_digits(std::string_view bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ff;
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  std::uint64_t extra = 0;
  while (size - at >= 8) {
    // Each lane counts at most 2 per word: 127 words keep it below 256.
    const std::size_t words = std::min<std::size_t>((size - at) / 8, 127);
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < words; ++i, at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + at, 8);
      // Adding 128 - n to a byte's low seven bits sets its top bit exactly
      // when they are n or more; a byte whose own top bit is set is 128 or
      // more and so past both thresholds.
      const std::uint64_t low = word & kLow7;
      const std::uint64_t ten_or_more = ((low + kOnes * (0x80 - 10)) | word) & kHigh;
      const std::uint64_t hundred_or_more = ((low + kOnes * (0x80 - 100)) | word) & kHigh;
      lanes += (ten_or_more >> 7) + (hundred_or_more >> 7);
    }
    // Sum the eight byte lanes: pairs into 16-bit lanes, then all four.
    const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    extra += (pairs * 0x0001000100010001) >> 48;
  }
  for (; at < size; ++at) {
    const auto value = static_cast<unsigned char>(data[at]);
    extra += static_cast<std::uint64_t>(value >= 10) + static_cast<std::uint64_t>(value >= 100);
  }
  return extra;
}

}  // namespace

std::size_t byte_array_json_size(std::string_view bytes) {
  if (bytes.empty())
    return 2;
  // One digit and one comma per byte plus the extra digits; the last comma's
  // place is taken by the closing bracket, and the opening one is added.
  return bytes.size() * 2 + static_cast<std::size_t>(extra_digits(bytes)) + 1;
}

std::string byte_array_json(std::string_view bytes) {
  std::string text;
  write_byte_array_json(bytes, text);
  return text;
}

void write_byte_array_json(std::string_view bytes, std::string& text) {
  const std::size_t size = byte_array_json_size(bytes);
  text.resize_and_overwrite(size + kSlack, [&](char* out, std::size_t) {
    platform::prefer_large_pages(out, size + kSlack);
    char* cursor = out;
    *cursor++ = '[';
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t count = bytes.size();
    std::size_t at = 0;
    // Four at a time: the loads of one group do not wait on the cursor.
    for (; count - at >= 4; at += 4) {
      cursor = put(cursor, in[at]);
      cursor = put(cursor, in[at + 1]);
      cursor = put(cursor, in[at + 2]);
      cursor = put(cursor, in[at + 3]);
    }
    for (; at < count; ++at) cursor = put(cursor, in[at]);
    // Replaces the last comma, or follows the opening bracket when empty.
    cursor[bytes.empty() ? 0 : -1] = ']';
    return size;
  });
}

}  // namespace velmora::bridge
