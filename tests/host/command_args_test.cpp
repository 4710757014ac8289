/*
 * Checks how arguments a page sends as JSON become typed values, and the exact wording when they
 * cannot. Each table row pairs a JSON text with a reader and a key; the reader's typed result is
 * flattened to one string, so values, absent values and refusals are all compared the same way.
 * Two further tests build their JSON in code, because parsing would store the number differently
 * or reject the bytes.
 */
#include "host/command_args.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::host {
namespace {

using nlohmann::json;

// Values are dumped as JSON, so the string "7" keeps its quotes and cannot be mistaken for the
// number 7, nor a string value for the unquoted error text.
template <class T>
std::string show(const ArgResult<T>& result) {
  if (!result.has_value())
    return "error: " + result.error();
  // True only when the value is itself an optional, as the optional readers return. The choice
  // must be made at compile time: a plain integer or string has no has_value(), so an ordinary if
  // would not compile.
  if constexpr (requires { result->has_value(); }) {
    return result->has_value() ? json(**result).dump() : "null";
  } else {
    return json(*result).dump();
  }
}

// The readers return different types, so a table row names one by enumerator and the switch in
// read() makes the call.
enum class Reader { String, OptString, I32, OptI32, OptU64, OptU32, OptBool };

// Reads `key` with one of the readers and shows the outcome as text: the
// value as JSON (null for none), or "error: " and the full page text.
std::string read(Reader reader, const json& args, std::string_view key) {
  const CommandArgs a("cmd", args);
  switch (reader) {
    case Reader::String:
      return show(a.required_string(key));
    case Reader::OptString:
      return show(a.optional_string(key));
    case Reader::I32:
      return show(a.required_i32(key));
    case Reader::OptI32:
      return show(a.optional_i32(key));
    case Reader::OptU64:
      return show(a.optional_u64(key));
    case Reader::OptU32:
      return show(a.optional_u32(key));
    case Reader::OptBool:
      return show(a.optional_bool(key));
  }
  // Each enumerator returns above; this covers the end of a non-void function.
  return "unreachable";
}

struct Case {
  const char* args;  // JSON text as a page sends it
  Reader reader;
  const char* key;
  // Owns its text, since err() builds the refusals at run time.
  std::string expected;
};

// The command name is fixed to the `cmd` that read() passes; the two must change together.
std::string err(std::string_view key, std::string_view reason) {
  return "error: invalid args `" + std::string(key) + "` for command `cmd`: " + std::string(reason);
}

TEST(CommandArgs, ReadsEachTypeAndWordsEveryRefusalForThePage) {
  // Shared by the file_path and filepath rows: keys match exactly, with no conversion of case or
  // underscores.
  const std::string missing = err("filePath", "command cmd missing required key filePath");
  // A number of the right kind but out of range is an "invalid value" (2147483648 for i32);
  // another kind is an "invalid type". So 2.0 is refused though whole, and 1e20 counts as floating
  // point, not as too large for u64. Null means none to an optional reader but is refused by a
  // required one.
  const Case cases[] = {
      {R"({"filePath":"C:\\a b.dcm","extra":[1,2]})", Reader::String, "filePath",
       R"("C:\\a b.dcm")"},
      {R"({"file_path":"a"})", Reader::String, "filePath", missing},
      {R"({"filepath":"a"})", Reader::String, "filePath", missing},
      {R"({"filePath":5})", Reader::String, "filePath",
       err("filePath", "invalid type: integer `5`, expected a string")},
      {R"({"filePath":null})", Reader::String, "filePath",
       err("filePath", "invalid type: null, expected a string")},
      {R"("x")", Reader::String, "filePath",
       err("filePath", R"(invalid type: string "x", expected a map)")},
      {R"([1])", Reader::String, "filePath",
       err("filePath", "invalid type: sequence, expected a map")},
      {R"({})", Reader::OptString, "k", "null"},
      {R"({"k":null})", Reader::OptString, "k", "null"},
      {R"({"k":"v"})", Reader::OptString, "k", R"("v")"},
      {R"({"k":true})", Reader::OptString, "k",
       err("k", "invalid type: boolean `true`, expected a string")},
      {R"({"n":-2147483648})", Reader::I32, "n", "-2147483648"},
      {R"({"n":2147483647})", Reader::I32, "n", "2147483647"},
      {R"({"n":2147483648})", Reader::I32, "n",
       err("n", "invalid value: integer `2147483648`, expected i32")},
      {R"({"n":-2147483649})", Reader::I32, "n",
       err("n", "invalid value: integer `-2147483649`, expected i32")},
      {R"({"n":1.5})", Reader::I32, "n",
       err("n", "invalid type: floating point `1.5`, expected i32")},
      {R"({"n":2.0})", Reader::I32, "n",
       err("n", "invalid type: floating point `2`, expected i32")},
      {R"({"n":"7"})", Reader::I32, "n", err("n", R"(invalid type: string "7", expected i32)")},
      {R"({"N":7})", Reader::I32, "n", err("n", "command cmd missing required key n")},
      {R"({"n":null})", Reader::OptI32, "n", "null"},
      {R"({"n":-3})", Reader::OptI32, "n", "-3"},
      {R"({"n":18446744073709551615})", Reader::OptU64, "n", "18446744073709551615"},
      {R"({"n":-1})", Reader::OptU64, "n", err("n", "invalid value: integer `-1`, expected u64")},
      {R"({"n":1e20})", Reader::OptU64, "n",
       err("n", "invalid type: floating point `1e+20`, expected u64")},
      {R"({"n":4294967295})", Reader::OptU32, "n", "4294967295"},
      {R"({"n":4294967296})", Reader::OptU32, "n",
       err("n", "invalid value: integer `4294967296`, expected u32")},
      {R"({"n":-1})", Reader::OptU32, "n", err("n", "invalid value: integer `-1`, expected u32")},
      {R"({})", Reader::OptU32, "n", "null"},
      {R"({"b":true})", Reader::OptBool, "b", "true"},
      {R"({})", Reader::OptBool, "b", "null"},
      {R"({"b":1})", Reader::OptBool, "b",
       err("b", "invalid type: integer `1`, expected a boolean")},
      {R"({"b":"true"})", Reader::OptBool, "b",
       err("b", R"(invalid type: string "true", expected a boolean)")},
  };
  for (const Case& c : cases) {
    const json args = json::parse(c.args);
    EXPECT_EQ(read(c.reader, args, c.key), c.expected) << c.args;
  }
}

// Values built in code rather than parsed hold small numbers as signed.
TEST(CommandArgs, UnsignedReadersTakeNonNegativeNumbersBuiltInCode) {
  // The literal is an int, so it is stored as signed, while parsing the text 7 gives an unsigned
  // number.
  const json args = {{"n", 7}};
  EXPECT_EQ(show(CommandArgs("cmd", args).optional_u64("n")), "7");
  EXPECT_EQ(show(CommandArgs("cmd", args).optional_u32("n")), "7");
}

// A string holding bytes that are not UTF-8 is described, not thrown on.
TEST(CommandArgs, DescribesInvalidUtf8WithoutThrowing) {
  // The byte 0xFF never occurs in UTF-8, and json::parse would throw on it.
  const json args = {{"n", std::string("a\xff")}};
  // The bad byte comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, and
  // the "a" before it is kept.
  EXPECT_EQ(show(CommandArgs("cmd", args).required_i32("n")),
            err("n", "invalid type: string \"a\xEF\xBF\xBD\", expected i32"));
}

}  // namespace
}  // namespace velmora::host
