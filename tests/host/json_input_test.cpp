#include "host/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::host {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonInput, OutsideTextIsReadOrRefusedWithAReason) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string error_part;
  };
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
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? parsed->dump() : parsed.error().message);
    if (!c.ok) {
      EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
          << parsed.error().message;
    }
  }
}

TEST(JsonInput, OrderedReadKeepsMembersAsTheyCame) {
  auto parsed = parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_FALSE(parse_ordered_json(nested_arrays(kMaxJsonDepth + 1)).has_value());
}

}  // namespace
}  // namespace velmora::host
