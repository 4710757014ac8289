#include "update/build_facts.h"

#include <cstddef>

#include "platform/system_info.h"

#ifndef VELMORA_INSTALLER_KIND_LETTERS
#error "update/CMakeLists.txt defines the marker's compiled-in letters"
#endif

namespace velmora::update {
namespace {

// The bytes the packaging step finds and rewrites. Volatile so that the
// compiler neither folds the letters into the code that reads them nor drops
// the array; the packaged value must be read from the binary at run time.
#if defined(__GNUC__)
[[gnu::used]]
#endif
volatile const char kInstallerKindMarker[] =
    "VELMORA_INSTALLER_KIND_MARKER:" VELMORA_INSTALLER_KIND_LETTERS;

constexpr std::size_t kMarkerLength = sizeof(kInstallerKindMarker) - 1;
static_assert(kMarkerLength == 33, "the packaging script rewrites a fixed-width marker");

}  // namespace

std::string_view installer_kind_from_letters(std::string_view letters) {
  if (letters == "DEB")
    return "deb";
  if (letters == "RPM")
    return "rpm";
  if (letters == "APP")
    return "appimage";
  if (letters == "MSI")
    return "msi";
  if (letters == "NSS")
    return "nsis";
  return "unknown";
}

std::string_view compiled_installer_kind() {
  char letters[3];
  for (std::size_t i = 0; i < 3; ++i) letters[i] = kInstallerKindMarker[kMarkerLength - 3 + i];
  return installer_kind_from_letters(std::string_view(letters, 3));
}

bool is_installed_copy() {
  return compiled_installer_kind() != "unknown";
}

std::string_view compiled_os_name() {
  return platform::compiled_os_name();
}

std::string_view compiled_arch() {
  return platform::compiled_arch();
}

BuildFacts this_build(Version current_version, std::string product_name) {
  return BuildFacts{std::string(compiled_os_name()), std::string(compiled_arch()),
                    std::string(compiled_installer_kind()), std::move(current_version),
                    std::move(product_name)};
}

}  // namespace velmora::update
