#pragma once

// The update facility's settings: the configuration record's "updater"
// section, read and validated once at start-up. Every key is accepted in
// camelCase and in kebab-case; unknown keys are ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "update/http_client.h"
#include "update/url.h"

namespace velmora::update {

enum class InstallMode { BasicUi, Quiet, Passive };

struct WindowsUpdateSettings {
  std::vector<std::string> installer_args;  // extra arguments for the installer
  InstallMode install_mode = InstallMode::Passive;
};

// The largest package a download takes: "maxPackageSize" (also
// "max-package-size"), in bytes. A larger Content-Length is refused before
// any byte is read, a longer body as soon as it passes the cap.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = std::uint64_t{1} << 30;  // 1 GiB

struct UpdateSettings {
  std::vector<Url> endpoints;  // tried in order
  std::string pubkey;          // Base64 of the minisign public-key file
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  std::optional<WindowsUpdateSettings> windows;
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  // Not read from the section: the program gives up transfers slower than
  // 1 KiB/s for 60 s; tests change it.
  StallLimit stall{};
  // Not read from the section: how long a manifest request may take in all
  // when the check names no `timeout` of its own; tests shorten it.
  std::chrono::milliseconds manifest_deadline{std::chrono::seconds(60)};
};

// Fails with "missing field `pubkey`" without a key, with the URL parser's
// message for an endpoint that does not parse, and with "The configured
// updater endpoint must use a secure protocol like `https`." for a non-https
// endpoint unless insecure transport is allowed. Start-up treats any failure
// as fatal.
[[nodiscard]] Result<UpdateSettings> read_update_settings(const nlohmann::json& section);

}  // namespace velmora::update
