/*
 * Turns the updater section of the configuration into an UpdateSettings value, or into an error
 * for the first problem met. Small readers for the install mode, the windows block and the
 * endpoint list each return a Result, and read_update_settings calls on them in turn and passes a
 * failure straight up. Values gather in one local object that is returned only after every step
 * has passed, so a caller gets no half-read settings.
 */
#include "update/settings.h"

#include <fmt/format.h>

#include "update/json_fields.h"

namespace velmora::update {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// The match is exact and case-sensitive: `quiet` gives InstallMode::Quiet, while `Quiet` falls
// through to the error, which quotes the rejected text.
Result<InstallMode> read_install_mode(const json& value) {
  auto text = jf::as_string(value);
  if (!text)
    return std::unexpected(text.error());
  if (*text == "basicUi")
    return InstallMode::BasicUi;
  if (*text == "quiet")
    return InstallMode::Quiet;
  if (*text == "passive")
    return InstallMode::Passive;
  return fail(
      fmt::format("unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", *text));
}

// A missing or null block gives an empty optional, but an empty object gives an engaged one
// holding the defaults: Passive and no extra arguments.
Result<std::optional<WindowsUpdateSettings>> read_windows(const json& section) {
  const json* windows = jf::find(section, {"windows"});
  if (windows == nullptr || windows->is_null())
    return std::optional<WindowsUpdateSettings>{};
  if (!windows->is_object())
    return fail(jf::invalid_type(*windows, "struct WindowsConfig"));

  WindowsUpdateSettings out;
  if (const json* args = jf::find(*windows, {"installerArgs", "installer-args"})) {
    auto list = jf::as_string_list(*args);
    if (!list)
      return std::unexpected(list.error());
    out.installer_args = std::move(*list);
  }
  if (const json* mode = jf::find(*windows, {"installMode", "install-mode"})) {
    auto parsed = read_install_mode(*mode);
    if (!parsed)
      return std::unexpected(parsed.error());
    out.install_mode = *parsed;
  }
  return std::optional<WindowsUpdateSettings>(std::move(out));
}

// A missing key gives an empty list, not an error. One entry that does not parse fails the whole
// list.
Result<std::vector<Url>> read_endpoints(const json& section) {
  std::vector<Url> out;
  const json* endpoints = jf::find(section, {"endpoints"});
  if (endpoints == nullptr)
    return out;
  auto texts = jf::as_string_list(*endpoints);
  if (!texts)
    return std::unexpected(texts.error());
  for (const std::string& text : *texts) {
    auto url = Url::parse(text);
    if (!url)
      return std::unexpected(url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace

Result<UpdateSettings> read_update_settings(const json& section) {
  if (!section.is_object())
    return fail(jf::invalid_type(section, "struct Config"));
  UpdateSettings out;

  auto endpoints = read_endpoints(section);
  if (!endpoints)
    return std::unexpected(endpoints.error());
  out.endpoints = std::move(*endpoints);

  auto pubkey = jf::required_string(section, {"pubkey"});
  if (!pubkey)
    return std::unexpected(pubkey.error());
  out.pubkey = std::move(*pubkey);

  // `target` points into the local `out`, so the table below must not outlive this call.
  struct Flag {
    bool* target;
    std::initializer_list<std::string_view> names;
  };
  const Flag flags[] = {
      {&out.dangerous_insecure_transport_protocol,
       {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}},
      {&out.dangerous_accept_invalid_certs,
       {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"}},
      {&out.dangerous_accept_invalid_hostnames,
       {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"}},
      {&out.require_signed_version, {"requireSignedVersion", "require-signed-version"}},
      {&out.allow_downgrades, {"allowDowngrades", "allow-downgrades"}},
  };
  for (const Flag& flag : flags) {
    auto value = jf::optional_bool(section, flag.names, false);
    if (!value)
      return std::unexpected(value.error());
    *flag.target = *value;
  }

  if (const json* cap = jf::find(section, {"maxPackageSize", "max-package-size"})) {
    auto bytes = jf::as_u64(*cap);
    if (!bytes)
      return std::unexpected(bytes.error());
    out.max_package_bytes = *bytes;
  }

  auto windows = read_windows(section);
  if (!windows)
    return std::unexpected(windows.error());
  out.windows = std::move(*windows);

  if (!out.dangerous_insecure_transport_protocol) {
    for (const Url& endpoint : out.endpoints) {
      if (endpoint.scheme() != "https") {
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
      }
    }
  }
  return out;
}

}  // namespace velmora::update
