/*
 * Feeds literal JSON to read_manifest and checks either the parsed release or the exact error
 * text. A parsed release carries its packages as a variant: one PlatformPackage from the top-level
 * fields, or a map keyed by platform name when `platforms` is given. choose_package then picks
 * from that variant, using the build's facts and an optional target. The reading tests check which
 * form was stored, and the last test checks the choice made from both forms.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using nlohmann::json;

// The check is non-fatal because the function returns a value, so a failed parse is reported here
// and the caller goes on with an empty manifest. The streamed error() is evaluated only when the
// check fails, so it is not reached on a good result.
ReleaseManifest read_ok(const char* text) {
  auto manifest = read_manifest(nlohmann::ordered_json::parse(text));
  EXPECT_TRUE(manifest.has_value()) << text << ": " << manifest.error().message;
  return manifest.has_value() ? std::move(*manifest) : ReleaseManifest{};
}

// Version 1.0.0 and the last string are the same for all builds made here, so cases differ just in
// os, arch and installer kind.
BuildFacts facts(const char* os, const char* arch, const char* kind) {
  return BuildFacts{os, arch, kind, Version{1, 0, 0, {}, {}}, "Velmora"};
}

TEST(ManifestTest, ReadsVersionDateNotesAndKeepsRawValue) {
  const ReleaseManifest m = read_ok(R"({
    "version": "vv1.4.0-rc.1+7", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00.5+02:00",
    "url": "https://dl.example/app.exe", "signature": "SIG", "extra": {"kept": true}})");
  // Both leading v's are dropped, while the pre-release `rc.1` and the build metadata `7` survive
  // the round trip.
  EXPECT_EQ(format_version(m.version), "1.4.0-rc.1+7");
  EXPECT_EQ(m.notes, "Fixes");
  ASSERT_TRUE(m.pub_date.has_value());
  // The time comes back with its own offset and fraction instead of being normalised to 10:30:00.5
  // in UTC.
  EXPECT_EQ(*format_rfc3339(*m.pub_date), "2024-05-01T12:30:00.5+02:00");
  EXPECT_EQ(m.raw["extra"]["kept"], true);
  // get_if gives null when the variant holds the map, so the ASSERT has to come before the pointer
  // is used.
  const auto* single = std::get_if<PlatformPackage>(&m.packages);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->url.host(), "dl.example");
  EXPECT_EQ(single->signature, "SIG");

  // `name` stands in for an absent `version`, and an explicit null for notes or pub_date reads the
  // same as leaving the field out.
  const ReleaseManifest by_name = read_ok(
      R"({"name": "v2.0.0", "notes": null, "pub_date": null, "url": "https://x.example/p", "signature": "S"})");
  EXPECT_EQ(format_version(by_name.version), "2.0.0");
  EXPECT_FALSE(by_name.notes.has_value());
  EXPECT_FALSE(by_name.pub_date.has_value());
}

TEST(ManifestTest, PlatformsFormIgnoresTopLevelPackageFields) {
  // A numeric url and a null signature at the top level do no harm here, because the presence of
  // `platforms` decides the form.
  const ReleaseManifest m = read_ok(R"({
    "version": "1.2.0", "url": 5, "signature": null,
    "platforms": {"windows-x86_64": {"url": "https://dl.example/win.exe", "signature": "W"}}})");
  const auto* platforms = std::get_if<std::map<std::string, PlatformPackage>>(&m.packages);
  ASSERT_NE(platforms, nullptr);
  ASSERT_EQ(platforms->size(), 1u);
  EXPECT_EQ(platforms->at("windows-x86_64").signature, "W");
}

TEST(ManifestTest, RejectsWithTheFieldNamed) {
  struct Case {
    const char* manifest;
    const char* message;
  };
  // Wording depends on where a field is absent: at the top level it "was not set on the updater
  // response", inside a platform entry it is a "missing field". A null `platforms` counts as
  // absent, so that row is judged as a single package and fails on its signature, whereas an empty
  // array is a type error.
  const Case cases[] = {
      {R"({"url": "https://a.example/p", "signature": "S"})", "missing field `version`"},
      {R"({"version": 1, "url": "https://a.example/p", "signature": "S"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version": "1.0", "url": "https://a.example/p", "signature": "S"})",
       "invalid semantic version `1.0`: expected major.minor.patch"},
      {R"({"version": "1.0.0", "pub_date": "2024-13-01T00:00:00Z", "url": "https://a.example/p", "signature": "S"})",
       "invalid value for `pub_date`: the 'month' component is out of range"},
      {R"({"version": "1.0.0", "signature": "S"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://a.example/p", "platforms": null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "/relative/p", "signature": "S"})",
       "invalid value for `url`: Bad scheme"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a.example/p"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "S"}}})",
       "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://", "signature": "S"}}})",
       "invalid value for `url`: No host part in the URL"},
      {R"({"version": "1.0.0", "platforms": []})", "invalid type: sequence, expected a map"},
      {R"(["1.0.0"])", "invalid type: sequence, expected struct RemoteRelease"},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(nlohmann::ordered_json::parse(c.manifest));
    ASSERT_FALSE(manifest.has_value()) << c.manifest;
    EXPECT_EQ(manifest.error().message, c.message) << c.manifest;
  }
}

TEST(ManifestTest, PackageChoice) {
  // There is deliberately no lower-case `linux-x86_64` key. The capitalised one must not match,
  // which is what makes the rpm and unknown Linux builds fail below.
  const char* platforms = R"({"version": "1.2.0", "platforms": {
      "windows-x86_64": {"url": "https://dl.example/generic", "signature": "G"},
      "windows-x86_64-msi": {"url": "https://dl.example/msi", "signature": "M"},
      "linux-x86_64-deb": {"url": "https://dl.example/deb", "signature": "D"},
      "Linux-x86_64": {"url": "https://dl.example/wrong-case", "signature": "X"}}})";
  const ReleaseManifest m = read_ok(platforms);
  struct Case {
    BuildFacts build;
    std::optional<std::string> target;
    const char* chosen_or_error;
  };
  // The key with the installer kind is tried before the generic one: windows/x86_64/msi takes
  // `windows-x86_64-msi`, while nsis finds no key of its own and falls back to `windows-x86_64`.
  // Kind "unknown" tries the generic key alone, as the one-element list in its error shows.
  const Case cases[] = {
      {facts("windows", "x86_64", "nsis"), std::nullopt, "https://dl.example/generic"},
      {facts("windows", "x86_64", "msi"), std::nullopt, "https://dl.example/msi"},
      {facts("windows", "x86_64", "unknown"), std::nullopt, "https://dl.example/generic"},
      {facts("linux", "x86_64", "deb"), std::nullopt, "https://dl.example/deb"},
      {facts("linux", "x86_64", "rpm"), std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-rpm\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {facts("linux", "x86_64", "unknown"), std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {facts("linux", "x86_64", "deb"), "windows-x86_64-msi", "https://dl.example/msi"},
      // A target replaces the whole search: no fallback to the build's own keys.
      {facts("linux", "x86_64", "deb"), "linux-x86_64",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_package(m, c.build, c.target);
    // Success and failure are folded into one string, so a row's last field is either the chosen
    // URL or the full error message.
    const std::string got = chosen.has_value() ? chosen->url.text() : chosen.error().message;
    EXPECT_EQ(got, c.chosen_or_error)
        << c.build.os_name << "/" << c.build.installer_kind << " " << c.target.value_or("-");
  }

  const ReleaseManifest single =
      read_ok(R"({"version": "1.2.0", "url": "https://dl.example/one", "signature": "S"})");
  // With a single package neither the build nor the target is matched against anything, so an
  // unrelated target still gets it.
  auto any = choose_package(single, facts("macos", "aarch64", "unknown"), "anything");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->url.text(), "https://dl.example/one");
}

}  // namespace
}  // namespace velmora::update
