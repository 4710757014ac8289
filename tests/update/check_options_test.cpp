/*
 * Checks the two steps that come before an update request: filling the placeholders of an endpoint
 * URL, and turning the command's JSON arguments into typed options. Both are run on tables of
 * literal input and expected text, with no network. Error messages are compared whole, so a change
 * of wording fails here.
 */
#include "update/check_options.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using nlohmann::json;

TEST(CheckOptionsTest, FillsEveryPlaceholderInBothForms) {
  struct Case {
    const char* endpoint;
    const char* version;
    const char* filled;
  };
  // Placeholders count in plain and in percent-encoded braces, and each occurrence is replaced.
  // The version is encoded byte by byte: "+" becomes %2B and the two bytes C3 A9 become %C3%A9,
  // while letters, digits, "." and "-" stay.
  const Case cases[] = {
      {"https://r.example/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", "1.0.0",
       "https://r.example/linux/x86_64/1.0.0?b=deb"},
      {"https://r.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
       "%7B%7Bbundle_type%7D%7D",
       "1.0.0+7", "https://r.example/linux-x86_64/1.0.0%2B7/deb"},
      {"https://r.example/{{target}}/{{target}}?v={{current_version}}", "1.0.0-rc.1+a.b",
       "https://r.example/linux/linux?v=1.0.0-rc.1%2Ba.b"},
      {"https://r.example/v/{{current_version}}", "1.0\x01\x7f\xc3\xa9",
       "https://r.example/v/1.0%01%7F%C3%A9"},
      {"https://r.example/latest.json", "1.0.0", "https://r.example/latest.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_endpoint(c.endpoint, c.version, "linux", "x86_64", "deb"), c.filled)
        << c.endpoint;
  }
}

TEST(CheckOptionsTest, ReadsArgumentsAndReplacesSameNamedHeaders) {
  auto options = read_check_options(json::parse(R"({
    "headers": [["X-Channel", "beta"], ["Accept", "text/plain"], ["x-channel", "stable"]],
    "timeout": 2500, "proxy": "http://127.0.0.1:3128", "target": "linux-x86_64"})"));
  ASSERT_TRUE(options.has_value()) << options.error().message;
  // Names match without regard to case and the last one wins, with its own spelling and place: the
  // first X-Channel is gone, and x-channel follows Accept.
  const HeaderList expected = {{"Accept", "text/plain"}, {"x-channel", "stable"}};
  EXPECT_EQ(options->headers, expected);
  EXPECT_EQ(options->timeout, std::chrono::milliseconds(2500));
  ASSERT_TRUE(options->proxy.has_value());
  EXPECT_EQ(options->proxy->host(), "127.0.0.1");
  EXPECT_EQ(options->target, "linux-x86_64");

  // Null arguments, an empty object and explicit null members all mean that nothing was set.
  for (const json& none : {json(nullptr), json::object(),
                           json::parse(R"({"headers": null, "timeout": null, "proxy": null})")}) {
    auto empty = read_check_options(none);
    ASSERT_TRUE(empty.has_value()) << none.dump();
    EXPECT_TRUE(empty->headers.empty());
    EXPECT_FALSE(empty->timeout || empty->proxy || empty->target);
  }
}

// Some rows hold two faults to pin the order: the bad timeout type is reported although a header
// name is bad as well, and the bad header name is reported although the proxy would not parse.
TEST(CheckOptionsTest, RejectsInTheCheckOrder) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {R"({"headers": [["Bad Name", "v"]]})", "invalid HTTP header name"},
      {R"({"headers": [["", "v"]]})", "invalid HTTP header name"},
      {R"({"headers": [["X-A", "line\r\nInjected: 1"]]})", "failed to parse header value"},
      {R"({"headers": [["X-A", "nul\u0000"]]})", "failed to parse header value"},
      // Header checks come before the proxy is parsed.
      {R"({"headers": [["X@A", "v"]], "proxy": "::"})", "invalid HTTP header name"},
      {R"({"proxy": "no-scheme"})", "Bad scheme"},
      // Types are the bridge's business and come before everything else.
      {R"({"headers": [["Bad Name", "v"]], "timeout": "soon"})",
       "invalid args `timeout` for command `check`: invalid type: string \"soon\", expected u64"},
      {R"({"timeout": -1})",
       "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
      {R"({"headers": [["X-A"]]})",
       "invalid args `headers` for command `check`: invalid length 1, expected a tuple of size 2"},
      {R"({"headers": {"X-A": "v"}})",
       "invalid args `headers` for command `check`: invalid type: map, expected a sequence"},
      {R"({"headers": [["X-A", 1]]})",
       "invalid args `headers` for command `check`: invalid type: integer `1`, expected a string"},
      {R"({"target": true})",
       "invalid args `target` for command `check`: invalid type: boolean `true`, expected a "
       "string"},
      {R"({"proxy": 3128})",
       "invalid args `proxy` for command `check`: invalid type: integer `3128`, expected a string"},
  };
  for (const auto& c : cases) {
    auto options = read_check_options(json::parse(c.args));
    ASSERT_FALSE(options.has_value()) << c.args;
    EXPECT_EQ(options.error().message, c.message) << c.args;
  }
}

}  // namespace
}  // namespace velmora::update
