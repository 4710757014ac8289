#pragma once

// The release manifest a release endpoint answers with, and the choice of
// the package that fits this build.

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "update/build_facts.h"
#include "update/rfc3339.h"
#include "update/semver.h"
#include "update/url.h"

namespace velmora::update {

struct PlatformPackage {
  Url url;                // absolute download address
  std::string signature;  // Base64 of the package's minisign signature file
};

struct ReleaseManifest {
  Version version;  // leading "v" letters removed before parsing
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Per-platform form (platform key → package), or the single-package form
  // whose one package is offered to every platform.
  std::variant<std::map<std::string, PlatformPackage>, PlatformPackage> packages;
  // The whole value as received, unknown fields included, members in order.
  nlohmann::ordered_json raw;
};

// Fails with the message naming the first field that is missing or of the
// wrong type, "invalid value for `pub_date`: {reason}", or, in the
// single-package form, "the `url` field was not set on the updater response" /
// "the `signature` field was not set on the updater response".
// `value` is kept as the manifest's raw form, members in the order they came.
[[nodiscard]] Result<ReleaseManifest> read_manifest(const nlohmann::ordered_json& value);

// The package for this build: the single package; the entry under `target`
// when the page gave one; else "{os}-{arch}-{kind}" (known kinds only) and
// then "{os}-{arch}". Keys compare exactly. Logs each key searched at DEBUG.
[[nodiscard]] Result<PlatformPackage> choose_package(const ReleaseManifest& manifest,
                                                     const BuildFacts& build,
                                                     const std::optional<std::string>& target);

}  // namespace velmora::update
