// Release manifests as a release endpoint sends them: the updater's ordered
// reader, then the manifest reader and the package choice. The ordered reader
// must give exactly what the library's own (slower) ordered reader gives:
// the same members in the same order, a repeated name in its first place with
// its last value, and the same refusals.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/json_input.h"
#include "update/build_facts.h"
#include "update/manifest.h"
#include "update/ordered_json.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = update::read_ordered_json(text);
  auto reference = host::parse_ordered_json(text);
  if (value.has_value() != reference.has_value())
    std::abort();
  if (!value.has_value()) {
    if (value.error().message != reference.error().message)
      std::abort();
    return 0;
  }
  if (*value != *reference)
    std::abort();
  auto manifest = update::read_manifest(*value);
  if (!manifest.has_value())
    return 0;
  (void)update::format_version(manifest->version);
  (void)manifest->raw.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const update::BuildFacts build{"windows", "x86_64", "nsis", update::Version{1, 0, 0, {}, {}},
                                 "Velmora"};
  (void)update::choose_package(*manifest, build, std::nullopt);
  (void)update::choose_package(*manifest, build, std::string("linux-x86_64"));
  return 0;
}
