#include "bridge/byte_array_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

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

// Below this a piece's thread costs more than it saves.
constexpr std::size_t kMinPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPieces = 8;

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

// Each byte's digits and comma from `out` on; the last byte's exactly, so
// nothing lands past the piece, where another thread may be writing.
void write_piece(std::string_view piece, char* out) {
  if (piece.empty())
    return;
  const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t last = piece.size() - 1;
  char* cursor = out;
  std::size_t at = 0;
  // Four at a time: the loads of one group do not wait on the cursor.
  for (; last - at >= 4; at += 4) {
    cursor = put(cursor, in[at]);
    cursor = put(cursor, in[at + 1]);
    cursor = put(cursor, in[at + 2]);
    cursor = put(cursor, in[at + 3]);
  }
  for (; at < last; ++at) cursor = put(cursor, in[at]);
  const std::uint64_t entry = kTable[in[last]];
  const auto final_text = static_cast<std::uint32_t>(entry);
  std::memcpy(cursor, &final_text, static_cast<std::size_t>(entry >> 32));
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
  // A large file is written by several threads, each its own stretch of the
  // text: besides the digits, the kernel's zeroing of the reply's fresh pages
  // is shared out (about 40 % of the time on one thread).
  const std::size_t by_size = bytes.size() / kMinPieceBytes;
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  detail::write_byte_array_json(
      bytes, text, std::clamp<std::size_t>(by_size, 1, std::min<std::size_t>(threads, kMaxPieces)));
}

namespace detail {

void write_byte_array_json(std::string_view bytes, std::string& text, std::size_t pieces) {
  pieces = std::clamp<std::size_t>(pieces, 1, std::max<std::size_t>(bytes.size(), 1));
  // Each piece's place in the text follows from the sizes of those before it.
  std::vector<std::string_view> inputs(pieces);
  std::vector<std::size_t> starts(pieces);
  std::size_t size = 1;  // '['
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = bytes.size() * i / pieces;
    const std::size_t to = bytes.size() * (i + 1) / pieces;
    inputs[i] = bytes.substr(from, to - from);
    starts[i] = size;
    size += inputs[i].size() * 2 + static_cast<std::size_t>(extra_digits(inputs[i]));
  }
  // The last comma becomes ']'; an empty array adds it after '['.
  if (bytes.empty())
    size += 1;
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    platform::prefer_large_pages(out, size);
    out[0] = '[';
    std::vector<std::jthread> helpers;
    helpers.reserve(pieces - 1);
    for (std::size_t i = 1; i < pieces; ++i) {
      try {
        helpers.emplace_back([&, i] { write_piece(inputs[i], out + starts[i]); });
      } catch (const std::system_error&) {
        write_piece(inputs[i], out + starts[i]);  // no thread to be had: this one writes it
      }
    }
    write_piece(inputs[0], out + starts[0]);
    helpers.clear();  // joins
    out[size - 1] = ']';
    return size;
  });
}

}  // namespace detail
}  // namespace velmora::bridge
