#pragma once

// The compiled-in configuration record. There is no configuration file,
// registry key or command-line option: every value here is a constant, built
// into a record once per run (on the configuration thread at start-up).

#include <string>
#include <string_view>
#include <vector>

#include "host/app_config.h"
#include "platform/error.h"
#include "update/semver.h"
#include "update/url.h"

namespace velmora::shell {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "com.velmora.workstation";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Velmora \u2014 Diagnostic Radiology Workstation";
inline constexpr std::string_view kDevUrl = "http://localhost:3780/desktop";
inline constexpr std::string_view kFrontendDist = "../out";
inline constexpr std::string_view kBrowserArgs =
    "--enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist --use-gl=angle "
    "--use-angle=d3d11 --enable-accelerated-2d-canvas";

// Build settings the record carries but the main window does not load.
struct BuildSettings {
  update::Url dev_url;
  std::string frontend_dist;
};

struct Record {
  host::AppConfig app;
  update::Version version;
  BuildSettings build;
  // Icon files the installer section names; the executable's icon group is built from them.
  std::vector<std::string> bundle_icons;
};

// Builds the record: the constants above, the development address parsed as
// a URL and the version parsed as a semantic version. Fails only if one of
// those two does not parse.
[[nodiscard]] Result<Record> build_record();

// The part of the record the window shell consumes.
[[nodiscard]] Result<host::AppConfig> build_config();

}  // namespace velmora::shell
