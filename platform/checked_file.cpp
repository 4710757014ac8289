#include "platform/checked_file.h"

#include <algorithm>
#include <array>

#include "platform/memory.h"
#include "platform/whole_file.h"
#include "platform/whole_file_bounds.h"

namespace velmora::platform {
namespace {

// Reads go in steps of this size, so a stop request is seen within one step
// (a few milliseconds from the page cache).
constexpr std::size_t kStep = std::size_t{8} << 20;

Result<std::string> read_sized(CheckedFile& file, std::size_t length, std::stop_token stop,
                               std::uint64_t limit, const detail::ReadCodes& codes) {
  std::string data;
  // The buffer is not cleared first: the read overwrites it, and clearing
  // would touch every page once more.
  data.resize_and_overwrite(length, [](char* buffer, std::size_t size) {
    prefer_large_pages(buffer, size);
    return size;
  });
  auto read = read_into(file, data.data(), data.size(), stop);
  if (!read.has_value())
    return fail(read.error());
  std::size_t filled = *read;
  std::array<char, 16 * 1024> probe{};
  // A file that ended early has been read; one that filled the buffer may
  // have grown.
  while (filled == data.size()) {
    if (stop.stop_requested())
      return fail(Error::from_os(codes.cancelled));
    // The buffer is full: only an empty read proves the end, and reading
    // into a small buffer keeps a file of the announced size from costing a
    // second, larger allocation. Files such as those under /proc report no
    // length and are read this way; some never end, hence the limit.
    auto got = file.read_some(probe.data(), probe.size());
    if (!got.has_value())
      return fail(got.error());
    if (*got == 0)
      break;
    if (data.size() + *got > limit)
      return fail(detail::too_large(limit));
    data.append(probe.data(), *got);
    filled = data.size();
  }
  data.resize(filled);
  return data;
}

}  // namespace

Result<std::size_t> read_into(CheckedFile& file, char* into, std::size_t size,
                              std::stop_token stop) {
  std::size_t filled = 0;
  while (filled < size) {
    if (stop.stop_requested())
      return fail(Error::from_os(detail::read_codes().cancelled));
    auto got = file.read_some(into + filled, std::min(size - filled, kStep));
    if (!got.has_value())
      return fail(got.error());
    if (*got == 0)
      break;
    filled += *got;
  }
  return filled;
}

Error detail::too_large(std::uint64_t limit) {
  const int code = read_codes().too_large;
  return Error{fmt::format("{}: a page can take a file of at most {} bytes",
                           os_error_description(code), limit),
               code};
}

Result<std::string> read_rest(CheckedFile& file, std::stop_token stop, std::uint64_t limit) {
  const detail::ReadCodes codes = detail::read_codes();
  return detail::read_within_memory(
      file.size(), limit, detail::physical_memory(), codes.out_of_memory,
      [&](std::size_t length) { return read_sized(file, length, stop, limit, codes); });
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::stop_token stop) {
  auto file = open_checked_file(path);
  if (!file.has_value())
    return fail(file.error());
  return read_rest(*file, stop);
}

}  // namespace velmora::platform
