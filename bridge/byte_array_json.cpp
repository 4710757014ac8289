#include "bridge/byte_array_json.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace velmora::bridge {
namespace {

// Each byte's digits followed by a comma, padded to four bytes, so every byte
// is written with one fixed-size copy and the cursor moves by its length.
struct Entry {
  std::array<char, 4> text;
  std::uint8_t length;  // digits and comma
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    Entry& entry = table[value];
    std::size_t at = 0;
    if (value >= 100)
      entry.text[at++] = static_cast<char>('0' + value / 100);
    if (value >= 10)
      entry.text[at++] = static_cast<char>('0' + value / 10 % 10);
    entry.text[at++] = static_cast<char>('0' + value % 10);
    entry.text[at++] = ',';
    entry.length = static_cast<std::uint8_t>(at);
  }
  return table;
}

constexpr std::array<Entry, 256> kTable = make_table();

// The last entry's four-byte copy may run up to two bytes past the text.
constexpr std::size_t kSlack = 2;

}  // namespace

std::size_t byte_array_json_size(std::string_view bytes) {
  if (bytes.empty())
    return 2;
  // One digit and one comma per byte, plus a digit for every value of ten or
  // more and another for every one of a hundred or more; the last comma's
  // place is taken by the closing bracket, and the opening one is added.
  std::size_t extra = 0;
  for (const char c : bytes) {
    const auto value = static_cast<std::uint8_t>(c);
    extra += static_cast<std::size_t>(value >= 10) + static_cast<std::size_t>(value >= 100);
  }
  return bytes.size() * 2 + extra + 1;
}

std::string byte_array_json(std::string_view bytes) {
  std::string text;
  write_byte_array_json(bytes, text);
  return text;
}

void write_byte_array_json(std::string_view bytes, std::string& text) {
  const std::size_t size = byte_array_json_size(bytes);
  text.resize_and_overwrite(size + kSlack, [&](char* out, std::size_t) {
    char* cursor = out;
    *cursor++ = '[';
    for (const char c : bytes) {
      const Entry& entry = kTable[static_cast<std::uint8_t>(c)];
      std::memcpy(cursor, entry.text.data(), 4);
      cursor += entry.length;
    }
    // Replaces the last comma, or follows the opening bracket when empty.
    cursor[bytes.empty() ? 0 : -1] = ']';
    return size;
  });
}

}  // namespace velmora::bridge
