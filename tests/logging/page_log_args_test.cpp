/*
 * Checks the reply of page_log_command to the JSON arguments of a log call. Arguments that do not
 * fit must give an error text naming the key and the reason, and those that fit must give a JSON
 * null. One table holds refusals and the other accepted calls, with the limits of level and line
 * tried from both sides. Neither test looks at what gets logged; only the reply is judged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/page_log.h"

namespace velmora::logging {
namespace {

using Json = nlohmann::json;

struct BadArgs {
  Json args;
  std::string expected;  // exact text, or a prefix when it ends in "..."
};

TEST(PageLogCommand, ArgumentsThatDoNotFitGetTheBridgeTextNamingKeyAndReason) {
  // Ends with the opening backtick; each row goes on with the key and carries the closing one.
  const std::string prefix = "invalid args `";
  // The type decides before the value: 3.0 is refused as a level although it is whole, and "3"
  // because it is a string. Null counts as a wrong type for level but as a missing key for
  // message. 18446744073709551615 is the largest unsigned 64-bit number and must be printed whole,
  // not wrapped to -1. For line, 4294967296 is one past the 32-bit range.
  const std::vector<BadArgs> cases = {
      {Json::object(), "level` for command `log`: command log missing required key level"},
      {Json::array({3, "m"}), "level` for command `log`: command log missing required key level"},
      {{{"message", "m"}}, "level` for command `log`: command log missing required key level"},
      {{{"level", 0}, {"message", "m"}},
       "level` for command `log`: invalid value: 0, expected one of: 1, 2, 3, 4, 5"},
      {{{"level", 6}, {"message", "m"}},
       "level` for command `log`: invalid value: 6, expected one of: 1, 2, 3, 4, 5"},
      {{{"level", -1}, {"message", "m"}},
       "level` for command `log`: invalid value: -1, expected one of: 1, 2, 3, 4, 5"},
      {{{"level", 18446744073709551615ull}, {"message", "m"}},
       "level` for command `log`: invalid value: 18446744073709551615, expected one of: 1, 2, 3, "
       "4, 5"},
      {{{"level", "3"}, {"message", "m"}},
       "level` for command `log`: invalid type: string \"3\", expected an integer from 1 to 5"},
      {{{"level", 3.0}, {"message", "m"}}, "level` for command `log`: invalid type: number..."},
      {{{"level", nullptr}, {"message", "m"}}, "level` for command `log`: invalid type: null..."},
      {{{"level", 3}}, "message` for command `log`: command log missing required key message"},
      {{{"level", 3}, {"message", nullptr}},
       "message` for command `log`: command log missing required key message"},
      {{{"level", 3}, {"message", 5}},
       "message` for command `log`: invalid type: number 5, expected a string"},
      {{{"level", 3}, {"message", "m"}, {"location", true}},
       "location` for command `log`: invalid type: boolean true, expected a string"},
      {{{"level", 3}, {"message", "m"}, {"file", Json::array()}},
       "file` for command `log`: invalid type: array [], expected a string"},
      {{{"level", 3}, {"message", "m"}, {"line", -1}},
       "line` for command `log`: invalid value: -1, expected an unsigned 32-bit integer"},
      {{{"level", 3}, {"message", "m"}, {"line", 4294967296ull}},
       "line` for command `log`: invalid value: 4294967296, expected an unsigned 32-bit integer"},
      {{{"level", 3}, {"message", "m"}, {"line", "12"}},
       "line` for command `log`: invalid type: string \"12\", expected an unsigned 32-bit "
       "integer"},
      {{{"level", 3}, {"message", "m"}, {"keyValues", Json::array()}},
       "keyValues` for command `log`: invalid type: array [], expected a map of strings"},
      {{{"level", 3}, {"message", "m"}, {"keyValues", {{"a", "b"}, {"n", 1}}}},
       "keyValues` for command `log`: invalid type: number 1, expected a string for key \"n\""},
  };
  for (const BadArgs& c : cases) {
    // Prints the arguments with any failure in this pass, as the rows have no names.
    SCOPED_TRACE(c.args.dump());
    const auto reply = page_log_command(c.args);
    // Must hold before reply.error() is read, as there is an error text only for a refused call.
    ASSERT_FALSE(reply.has_value());
    // Drops the three dots and compares only the start. For level 3.0 the check ends after
    // "number", so the way the number is written out is left open.
    if (c.expected.ends_with("...")) {
      const std::string head = prefix + c.expected.substr(0, c.expected.size() - 3);
      EXPECT_TRUE(reply.error().starts_with(head)) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), prefix + c.expected);
    }
  }
}

TEST(PageLogCommand, OptionalArgumentsMayBeNullOrAbsentAndTheReplyIsNull) {
  const std::vector<Json> cases = {
      {{"level", 1}, {"message", ""}},
      {{"level", 5},
       {"message", "m"},
       {"location", nullptr},
       {"file", nullptr},
       {"line", nullptr},
       {"keyValues", nullptr}},
      {{"level", 3},
       {"message", "m"},
       {"location", "app.js"},
       {"file", "app.js"},
       {"line", 4294967295ull},
       {"keyValues", {{"a", "b"}}},
       {"extra", "ignored"}},
      // As the bridge hands it over: parsed text, whose numbers are unsigned.
      Json::parse(R"({"level": 4, "message": "m", "line": 0, "keyValues": {}})"),
  };
  for (const Json& args : cases) {
    const auto reply = page_log_command(args);
    // The streamed reply.error() is evaluated only if the assertion fails, which is when an error
    // exists.
    ASSERT_TRUE(reply.has_value()) << args.dump() << ": " << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
}

}  // namespace
}  // namespace velmora::logging
