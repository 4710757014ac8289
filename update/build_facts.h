#pragma once

// Facts fixed when the program is built and packaged, which go into release
// requests and platform keys.
//
// The installer kind is not chosen by code: the executable carries the
// fixed-width text "VELMORA_INSTALLER_KIND_MARKER:" followed by three letters,
// and the packaging step rewrites those letters in the finished binary
// (scripts/set-installer-kind.sh). The Windows build is compiled with "NSS"
// (nsis). Other builds are compiled with the neutral "___", which reads as
// "unknown" until a packaging step writes its own letters (the .deb step
// writes "DEB", the AppImage step "APP"), so an unpackaged build never
// claims to be something it is not.

#include <string>
#include <string_view>

#include "update/semver.h"

namespace velmora::update {

struct BuildFacts {
  std::string os_name;         // "windows", "linux", "macos"
  std::string arch;            // "x86_64", "aarch64", ...
  std::string installer_kind;  // "nsis", "msi", "deb", "rpm", "appimage" or "unknown"
  Version current_version;
  std::string product_name;
};

// "DEB"→"deb", "RPM"→"rpm", "APP"→"appimage", "MSI"→"msi", "NSS"→"nsis",
// anything else "unknown".
[[nodiscard]] std::string_view installer_kind_from_letters(std::string_view letters);

// The kind named by the marker in this executable, as packaging left it.
[[nodiscard]] std::string_view compiled_installer_kind();

// Whether this executable is an installed copy: one whose marker names an
// installer kind (every Windows build, and builds that packaging marked).
[[nodiscard]] bool is_installed_copy();

// This build's operating-system and architecture names, from the compiler's
// target.
[[nodiscard]] std::string_view compiled_os_name();
[[nodiscard]] std::string_view compiled_arch();

// The facts of the running executable with the configuration's version and
// product name.
[[nodiscard]] BuildFacts this_build(Version current_version, std::string product_name);

}  // namespace velmora::update
