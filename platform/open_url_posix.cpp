#include "platform/open_url.h"

#include "platform/process.h"

namespace velmora::platform {

Result<void> open_url(std::string_view url) {
  // Started directly with the URL as its one argument: no shell ever reads it.
  SpawnOptions options;
  options.program = "xdg-open";
  options.args.emplace_back(url);
  auto child = spawn(options);
  if (!child.has_value()) {
    const Error& error = child.error();
    return fail(error.os_code != 0 ? Error::from_os(error.os_code) : error);
  }
  // Not awaited; the ended opener is still collected (see ChildProcess::release).
  child->release();
  return {};
}

}  // namespace velmora::platform
