// Origin classification and label globs on arbitrary bytes. The input is the
// Origin header; split at its first NUL it is also a glob pattern and a text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/acl.h"
#include "bridge/origin.h"

using namespace velmora::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const CallOrigin origin = classify_origin(input);
  const auto parts = parse_origin(input);
  // A calling URL exists exactly for well-formed origins and is the origin
  // with "/" added; only a well-formed origin can be local.
  if (origin.url.has_value() != parts.has_value())
    std::abort();
  if (origin.url && *origin.url != std::string(input) + "/")
    std::abort();
  if (origin.kind == OriginKind::Local && (!parts || parts->host != "localhost"))
    std::abort();

  const auto split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view text =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  (void)glob_match(pattern, text);
  // Every pattern matches its own text, and "*" matches anything.
  if (!glob_match(pattern, pattern) || !glob_match("*", text))
    std::abort();
  return 0;
}
