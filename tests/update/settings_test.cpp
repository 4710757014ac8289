/*
 * Reads JSON sections through read_update_settings and checks the settings or the error that comes
 * back. Keys are accepted in camel case and in kebab case, and what a section leaves out takes a
 * default, except the public key, which is required. Endpoints are judged while the section is
 * read, so a plain `http` address is refused there unless the section itself allows insecure
 * transport.
 */
#include "update/settings.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using nlohmann::json;

TEST(UpdateSettingsTest, ReadsBothSpellingsAndIgnoresUnknownKeys) {
  const json camel = json::parse(R"({
    "endpoints": ["https://a.example/latest.json", "https://b.example/latest.json"],
    "pubkey": "KEY",
    "dangerousInsecureTransportProtocol": true,
    "dangerousAcceptInvalidCerts": true,
    "dangerousAcceptInvalidHostnames": true,
    "requireSignedVersion": true,
    "allowDowngrades": true,
    "windows": {"installerArgs": ["/D=x"], "installMode": "quiet"},
    "somethingNew": 5
  })");
  // Holds the same values as the section above under the other spelling, so one set of checks
  // serves both. The unknown key has a number in one and an array in the other: its type must not
  // matter either.
  const json kebab = json::parse(R"({
    "endpoints": ["https://a.example/latest.json", "https://b.example/latest.json"],
    "pubkey": "KEY",
    "dangerous-insecure-transport-protocol": true,
    "dangerous-accept-invalid-certs": true,
    "dangerous-accept-invalid-hostnames": true,
    "require-signed-version": true,
    "allow-downgrades": true,
    "windows": {"installer-args": ["/D=x"], "install-mode": "quiet"},
    "something-new": [1]
  })");
  for (const json& section : {camel, kebab}) {
    auto settings = read_update_settings(section);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    ASSERT_EQ(settings->endpoints.size(), 2u);
    // Looking at the second entry shows that the list keeps its order.
    EXPECT_EQ(settings->endpoints[1].host(), "b.example");
    EXPECT_EQ(settings->pubkey, "KEY");
    EXPECT_TRUE(settings->dangerous_insecure_transport_protocol);
    EXPECT_TRUE(settings->dangerous_accept_invalid_certs);
    EXPECT_TRUE(settings->dangerous_accept_invalid_hostnames);
    EXPECT_TRUE(settings->require_signed_version);
    EXPECT_TRUE(settings->allow_downgrades);
    ASSERT_TRUE(settings->windows.has_value());
    EXPECT_EQ(settings->windows->installer_args, std::vector<std::string>{"/D=x"});
    EXPECT_EQ(settings->windows->install_mode, InstallMode::Quiet);
  }
}

TEST(UpdateSettingsTest, DefaultsForThisProgramsSection) {
  // The empty `windows` object matters: it makes the optional present, with passive mode and no
  // installer arguments as its defaults.
  auto settings = read_update_settings(
      json::parse(R"({"endpoints": ["https://a.example/x"], "pubkey": "K", "windows": {}})"));
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
  EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(settings->require_signed_version);
  EXPECT_FALSE(settings->allow_downgrades);
  ASSERT_TRUE(settings->windows.has_value());
  EXPECT_EQ(settings->windows->install_mode, InstallMode::Passive);
  EXPECT_TRUE(settings->windows->installer_args.empty());

  // Without a `windows` key the optional stays empty instead of holding defaults, and missing
  // endpoints give an empty list, not an error.
  auto bare = read_update_settings(json::parse(R"({"pubkey": "K"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->endpoints.empty());
  EXPECT_FALSE(bare->windows.has_value());
}

TEST(UpdateSettingsTest, RejectsWithTheFieldOrRuleNamed) {
  struct Case {
    const char* section;
    const char* message;
  };
  const Case cases[] = {
      {R"({"endpoints": ["https://a.example/x"]})", "missing field `pubkey`"},
      {R"({"endpoints": ["http://a.example/x"], "pubkey": "K"})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints": ["https://a.example/x", "HTTP://b.example/x"], "pubkey": "K",
           "dangerousInsecureTransportProtocol": false})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints": ["not a url"], "pubkey": "K"})", "Bad scheme"},
      {R"({"pubkey": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"pubkey": "K", "allowDowngrades": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"pubkey": "K", "windows": {"installMode": "silent"}})",
       "unknown variant `silent`, expected one of `basicUi`, `quiet`, `passive`"},
  };
  for (const auto& c : cases) {
    auto settings = read_update_settings(json::parse(c.section));
    // Stops the test here if the section was accepted, since there would be no error to read
    // below.
    ASSERT_FALSE(settings.has_value()) << c.section;
    EXPECT_EQ(settings.error().message, c.message) << c.section;
  }
}

TEST(UpdateSettingsTest, InsecureTransportAllowsPlainHttp) {
  // The same kind of address is refused in the table above; the flag alone makes the difference.
  // It is given in kebab case, so that spelling must also reach the endpoint check, not just the
  // stored setting.
  auto settings = read_update_settings(json::parse(
      R"({"endpoints": ["http://127.0.0.1:9/x"], "pubkey": "K", "dangerous-insecure-transport-protocol": true})"));
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(settings->endpoints[0].scheme(), "http");
}

}  // namespace
}  // namespace velmora::update
