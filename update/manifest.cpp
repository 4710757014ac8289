/*
 * Turns a release endpoint's JSON answer into a ReleaseManifest and then picks the package for
 * this build. read_manifest reads the version, notes, date and packages in that order and stops at
 * the first failure, so the order decides which error is reported. It leaves either a platform map
 * or a single package in the `packages` variant, and choose_package branches on which one it
 * finds.
 */
#include "update/manifest.h"

#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "update/json_fields.h"
#include "update/log_target.h"

namespace velmora::update {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// A "version" of the wrong type fails at once; "name" is tried only when "version" is absent.
// "vv1.2.0" is parsed as "1.2.0", and a lone "v" reaches parse_version as empty text.
Result<Version> read_version(const json& object) {
  auto text = jf::required_string(object, {"version", "name"});
  if (!text)
    return std::unexpected(text.error());
  std::string_view stripped = *text;
  while (!stripped.empty() && stripped.front() == 'v') stripped.remove_prefix(1);
  return parse_version(stripped);
}

Result<Url> read_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url)
    return fail(fmt::format("invalid value for `url`: {}", url.error().message));
  return url;
}

// The url is parsed before the signature is looked up, so an entry with both at fault reports the
// url.
Result<PlatformPackage> read_platform_package(const json& value) {
  if (!value.is_object())
    return fail(jf::invalid_type(value, "struct PlatformPackage"));
  auto url_text = jf::required_string(value, {"url"});
  if (!url_text)
    return std::unexpected(url_text.error());
  auto url = read_url(*url_text);
  if (!url)
    return std::unexpected(url.error());
  auto signature = jf::required_string(value, {"signature"});
  if (!signature)
    return std::unexpected(signature.error());
  return PlatformPackage{std::move(*url), std::move(*signature)};
}

// One bad entry rejects the whole manifest, even if it belongs to a platform this build would not
// use. An empty object is accepted here and leads to a "not found" error in choose_package.
Result<std::map<std::string, PlatformPackage>> read_platforms(const json& platforms) {
  if (!platforms.is_object())
    return fail(jf::invalid_type(platforms, "a map"));
  std::map<std::string, PlatformPackage> out;
  for (const auto& [key, entry] : platforms.items()) {
    auto package = read_platform_package(entry);
    if (!package)
      return std::unexpected(package.error());
    out.emplace(key, std::move(*package));
  }
  return out;
}

// Both types are checked before absence is reported: with no url and a signature of 5, the message
// is about the signature's type. Null counts as absent for either field.
Result<PlatformPackage> read_single_package(const json& object) {
  auto url_text = jf::optional_string(object, {"url"});
  if (!url_text)
    return std::unexpected(url_text.error());
  auto signature = jf::optional_string(object, {"signature"});
  if (!signature)
    return std::unexpected(signature.error());
  if (!url_text->has_value())
    return fail("the `url` field was not set on the updater response");
  if (!signature->has_value()) {
    return fail("the `signature` field was not set on the updater response");
  }
  auto url = read_url(**url_text);
  if (!url)
    return std::unexpected(url.error());
  return PlatformPackage{std::move(*url), std::move(**signature)};
}

// The keys a-b-c and a-b give ["a-b-c", "a-b"], for use in the error text.
std::string quoted_list(const std::vector<std::string>& keys) {
  std::vector<std::string> quoted;
  for (const auto& key : keys) quoted.push_back(fmt::format("\"{}\"", key));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

Result<ReleaseManifest> read_manifest(const nlohmann::ordered_json& raw) {
  // The readers share one set of typed accessors over nlohmann::json; the
  // conversion copies the tree, it does not write and re-read it.
  const json value(raw);
  if (!value.is_object())
    return fail(jf::invalid_type(value, "struct RemoteRelease"));
  ReleaseManifest out;

  auto version = read_version(value);
  if (!version)
    return std::unexpected(version.error());
  out.version = std::move(*version);

  auto notes = jf::optional_string(value, {"notes"});
  if (!notes)
    return std::unexpected(notes.error());
  out.notes = std::move(*notes);

  auto pub_date = jf::optional_string(value, {"pub_date"});
  if (!pub_date)
    return std::unexpected(pub_date.error());
  // Absent and null both leave the date unset, but an empty string is a value and goes to the date
  // parser.
  if (pub_date->has_value()) {
    auto parsed = parse_rfc3339(**pub_date);
    if (!parsed)
      return fail("invalid value for `pub_date`: " + parsed.error().message);
    out.pub_date = std::move(*parsed);
  }

  // With "platforms" present the top-level url and signature are not looked
  // at at all, not even for their types.
  const json* platforms = jf::find(value, {"platforms"});
  // Null selects the single-package form just as absence does; an empty object does not, and
  // yields an empty platform map.
  if (platforms != nullptr && !platforms->is_null()) {
    auto map = read_platforms(*platforms);
    if (!map)
      return std::unexpected(map.error());
    out.packages = std::move(*map);
  } else {
    auto package = read_single_package(value);
    if (!package)
      return std::unexpected(package.error());
    out.packages = std::move(*package);
  }
  // Taken from the parameter and not from `value`, because nlohmann::json sorts members by name
  // and would lose the order received.
  out.raw = raw;
  return out;
}

Result<PlatformPackage> choose_package(const ReleaseManifest& manifest, const BuildFacts& build,
                                       const std::optional<std::string>& target) {
  // The single-package form ignores both the build and `target`, even a target the page named.
  if (const auto* single = std::get_if<PlatformPackage>(&manifest.packages))
    return *single;
  const auto& platforms = std::get<std::map<std::string, PlatformPackage>>(manifest.packages);

  // A given target is final: if its key is missing, the search fails here and does not fall back
  // to the build's own keys.
  if (target.has_value()) {
    VLOG_DEBUG(kLogTarget, "checking if the target platform key {} exists in the response",
               *target);
    if (auto it = platforms.find(*target); it != platforms.end())
      return it->second;
    return fail(
        fmt::format("the platform `{}` was not found in the response `platforms` object", *target));
  }

  // Searched in the order added, so a package for this installer kind is preferred over the
  // general one for the same system and architecture.
  std::vector<std::string> candidates;
  if (build.installer_kind != "unknown") {
    candidates.push_back(fmt::format("{}-{}-{}", build.os_name, build.arch, build.installer_kind));
  }
  candidates.push_back(fmt::format("{}-{}", build.os_name, build.arch));
  for (const auto& key : candidates) {
    VLOG_DEBUG(kLogTarget, "checking if the platform key {} exists in the response", key);
    if (auto it = platforms.find(key); it != platforms.end())
      return it->second;
  }
  return fail(fmt::format(
      "None of the fallback platforms `{}` were found in the response `platforms` object",
      quoted_list(candidates)));
}

}  // namespace velmora::update
