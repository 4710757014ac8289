/*
 * Checks the readers of JSON text that comes from outside: what they accept, the reason they give
 * for a refusal, the order of members, and where a lone surrogate is found. Tables of cases drive
 * two of the tests, with a trace or message naming the failing row.
 */
#include "host/json_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace velmora::host {
namespace {

// A depth of 2 gives [[]], so the count of brackets is exactly the nesting the reader meets.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonInput, OutsideTextIsReadOrRefusedWithAReason) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string error_part;
  };
  // The error part is compared only for refused rows, as a substring. 1e999 is valid JSON syntax
  // but lies beyond the largest double, about 1.8e308.
  const std::vector<Case> cases = {
      {"object", R"({"filePath":"/tmp/a","n":[1,2,{"x":null}]})", true, ""},
      {"depth at the limit", nested_arrays(kMaxJsonDepth), true, ""},
      {"one level deeper", nested_arrays(kMaxJsonDepth + 1), false, "nesting deeper than 128"},
      // About 200 KB: deep enough to overflow a recursive reader's stack.
      {"manifest nested 100000 deep", "{\"version\":" + nested_arrays(100000) + "}", false,
       "nesting deeper than 128"},
      {"number beyond a double", R"({"timeout":1e999})", false, "number overflow parsing '1e999'"},
      {"syntax error", R"({"a":)", false, "parse error"},
      {"trailing garbage", R"({} x)", false, "parse error"},
      {"empty", "", false, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    // Stopping here on a mismatch keeps the error below from being read off a successful result.
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? parsed->dump() : parsed.error().message);
    if (!c.ok) {
      EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
          << parsed.error().message;
    }
  }
}

TEST(JsonInput, OrderedReadKeepsMembersAsTheyCame) {
  // Neither level is in alphabetical order, so a reader that sorts its members would fail the
  // comparison.
  auto parsed = parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_FALSE(parse_ordered_json(nested_arrays(kMaxJsonDepth + 1)).has_value());
}

// Which member a lone surrogate lies in; the bridge's refusal names it
// (bridge_request_test). Only a surrogate escape counts.
TEST(JsonInput, ALoneSurrogateIsFoundInItsMember) {
  // Each row pairs a text with the expected member and the escape as spelled, letter case
  // included. An array element counts for the member holding the array, and a surrogate in a key
  // gives an empty name. A high and low half together form one character, and a doubled backslash
  // makes the rest plain letters, so neither counts.
  const std::pair<const char*, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {R"({"a":1,"filePath":"x\udc80y"})", {{"filePath", R"(\udc80)"}}},
      {R"({"filePath":["\uD800"]})", {{"filePath", R"(\uD800)"}}},
      {R"({"a":"ok","\ud800":1})", {{"", R"(\ud800)"}}},
      {R"({"a":"\ud83d\ude00","b":"\ud83d\ude00\u0001\ud800"})", {{"b", R"(\ud800)"}}},
      {R"({"a":"\ud83d\ude00"})", std::nullopt},
      {R"({"a":"\\ud800"})", std::nullopt},
      {R"({"a":"\ud83d\ude00" x})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [text, found] : cases) {
    const auto lone = find_lone_surrogate(text);
    ASSERT_EQ(lone.has_value(), found.has_value()) << text;
    if (lone) {
      EXPECT_EQ(lone->member, found->first) << text;
      EXPECT_EQ(lone->escape, found->second) << text;
    }
  }
}

}  // namespace
}  // namespace velmora::host
