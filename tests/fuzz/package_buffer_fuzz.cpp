// A download's body as a server may send it: any Content-Length header text,
// then pieces of any size, against a package cap. Whatever arrives, the
// buffer never reserves more than 16 MiB up front, never holds more than the
// cap or the announced length, and refuses with a text instead of growing.
//
// Input: 2 bytes of cap (in KiB), a header text up to the first newline, then
// one byte per piece (its size in KiB, 0 meaning one byte).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "update/download.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::uint64_t cap = (std::uint64_t{data[0]} << 8 | data[1]) * 1024;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t newline = rest.find('\n');
  const std::string_view header = rest.substr(0, newline);
  rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  const std::optional<std::uint64_t> length = update::read_content_length(header);
  update::PackageBuffer buffer(cap);
  const bool expected = buffer.expect(length).has_value();
  if (expected != (!length.has_value() || *length <= cap))
    std::abort();
  if (buffer.bytes().capacity() > (std::size_t{16} << 20))
    std::abort();
  if (!expected)
    return 0;
  static const std::string kPiece(255 * 1024, 'p');
  for (const char byte : rest) {
    const std::size_t piece = byte == 0 ? 1 : static_cast<unsigned char>(byte) * std::size_t{1024};
    const std::size_t before = buffer.bytes().size();
    const bool taken = buffer.append(std::string_view(kPiece).substr(0, piece)).has_value();
    const std::uint64_t limit = length.has_value() ? *length : cap;
    if (taken != (before + piece <= limit) || buffer.bytes().size() > limit)
      std::abort();
    if (!taken && buffer.bytes().size() != before)
      std::abort();
  }
  return 0;
}
