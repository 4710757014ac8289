#include "shell/asset_table.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velmora::shell {
namespace {

// A table of several entries shows which fallback wins; the program's own
// table has one entry, which every path falls back to.
const std::array<EmbeddedAsset, 4> kTable = {
    EmbeddedAsset{"/index.html", {}, "text/html"},
    EmbeddedAsset{"/about.html", {}, "text/html"},
    EmbeddedAsset{"/docs/index.html", {}, "text/html"},
    EmbeddedAsset{"/r\xC3\xB6ntgen.html", {}, "text/html"},
};

TEST(FindAsset, PicksTheEntryByTheFallbackChain) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/index.html"},                       // root
      {"", "/index.html"},                        // empty path
      {"/index.html", "/index.html"},             // exact
      {"/about", "/about.html"},                  // key + ".html"
      {"/about/", "/about.html"},                 // one trailing slash dropped
      {"/docs", "/docs/index.html"},              // key + "/index.html"
      {"/docs/", "/docs/index.html"},             //
      {"/%61bout.html", "/about.html"},           // percent-encoded letters
      {"/r%C3%B6ntgen", "/r\xC3\xB6ntgen.html"},  // percent-encoded UTF-8
      {"/desktop", "/index.html"},                // the workstation path falls back
      {"/missing/page.js", "/index.html"},        // unknown paths fall back
      {"/about//", "/index.html"},                // only one slash is dropped
      {"/%E0%A4", "/index.html"},                 // invalid UTF-8 decodes lossily, then falls back
  };
  for (const Case& c : cases) {
    auto asset = find_asset(kTable, c.path);
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ((*asset)->key, c.key) << c.path;
  }
}

TEST(FindAsset, WithoutIndexNothingIsFound) {
  const std::array<EmbeddedAsset, 1> table = {EmbeddedAsset{"/about.html", {}, "text/html"}};
  auto asset = find_asset(table, "/elsewhere");
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error().message, "not found");
}

TEST(PercentDecode, DecodesEscapesAndRepairsUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%e2%80%94", "\xE2\x80\x94"},           // lower-case hex, em dash
      {"100%", "100%"},                        // dangling percent stays
      {"%zz%4", "%zz%4"},                      // malformed escapes stay
      {"%FF", "\xEF\xBF\xBD"},                 // not UTF-8: replacement character
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form rejected
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_utf8(c.in), c.out) << c.in;
}

TEST(ServeAsset, EveryPathServesTheDecompressedStartPage) {
  for (const char* path : {"/", "/index.html", "/desktop", "/desktop/", "/a%20b/c"}) {
    auto asset = serve_asset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->content_type, "text/html");
    const std::string html(asset->bytes.begin(), asset->bytes.end());
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << path;
    EXPECT_NE(html.find("<title>Velmora \u2014 Diagnostic Radiology Workstation</title>"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::shell
