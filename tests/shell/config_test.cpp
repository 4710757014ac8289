/*
 * Builds the shell's configuration and checks it field by field, so a changed window setting,
 * identifier or updater entry fails a test. Two tests read the plain record from build_record; the
 * last takes the result of build_config and calls its asset resolver. Each test builds its own
 * copy, so they share no state and can run in any order.
 */
#include "shell/config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace velmora::shell {
namespace {

// Decoded bytes never outnumber the Base64 characters, so a buffer of the text's size suffices
// until it is cut to the real length. No characters are ignored and no end pointer is passed, so a
// stray newline fails the whole decode and gives an empty string.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

TEST(ConfigRecord, MainWindowAndIdentity) {
  auto record = build_record();
  ASSERT_TRUE(record.has_value()) << record.error().message;
  const host::AppConfig& app = record->app;
  EXPECT_EQ(app.product_name, "Velmora");
  EXPECT_EQ(app.identifier, "com.velmora.workstation");
  EXPECT_EQ(update::format_version(record->version), "1.0.0");
  EXPECT_EQ(record->build.dev_url.host(), "localhost");

  ASSERT_EQ(app.windows.size(), 1u);
  const host::WindowSettings& w = app.windows[0].window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmora \xE2\x80\x94 Diagnostic Radiology Workstation");
  EXPECT_EQ(w.width, 1600.0);
  EXPECT_EQ(w.height, 1000.0);
  EXPECT_EQ(w.min_width, 1100.0);
  EXPECT_EQ(w.min_height, 700.0);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_TRUE(w.maximized);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.skip_taskbar);
  const host::WebViewSettings& v = app.windows[0].webview;
  // Only the length is compared: adding or removing a character means updating this number.
  EXPECT_EQ(v.additional_browser_args.size(), 132u);
  EXPECT_FALSE(v.zoom_hotkeys_enabled);
  EXPECT_TRUE(v.drag_drop_enabled);
  EXPECT_FALSE(v.incognito);
}

TEST(ConfigRecord, UpdaterSectionHoldsTwoHttpsEndpointsAndAMinisignKey) {
  auto record = build_record();
  ASSERT_TRUE(record.has_value());
  const nlohmann::json& updater = record->app.plugins.at("updater");
  // Exactly endpoints and pubkey; a third entry fails here.
  ASSERT_EQ(updater.size(), 2u);
  const auto& endpoints = updater.at("endpoints");
  ASSERT_EQ(endpoints.size(), 2u);
  auto first = update::Url::parse(endpoints[0].get<std::string>());
  auto second = update::Url::parse(endpoints[1].get<std::string>());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->scheme(), "https");
  EXPECT_EQ(second->scheme(), "https");
  EXPECT_NE(first->host(), second->host());
  EXPECT_TRUE(first->text().ends_with("/api/releases/latest.json"));
  EXPECT_TRUE(second->text().ends_with("/velmora/latest.json"));

  // The key is the Base64 text of a two-line minisign public-key file.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  // Without a newline, find gives npos, and npos + 1 wraps to 0: the whole text is then decoded,
  // fails at the comment's colon, and the size check below reports it.
  const std::string key_line = file.substr(file.find('\n') + 1);
  const std::string key = base64_decode(key_line.substr(0, key_line.find('\n')));
  ASSERT_EQ(key.size(), 42u);  // "Ed" + 8-byte key id + 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ConfigRecord, AssetResolverServesTheStartPage) {
  auto config = build_config();
  ASSERT_TRUE(config.has_value());
  // No asset has this key, so the answer comes from the fallback to the start page.
  auto asset = config->assets("/desktop");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->content_type, "text/html");
}

}  // namespace
}  // namespace velmora::shell
