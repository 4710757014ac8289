/*
 * Feeds text to parse_rfc3339 and hands the resulting DateTime to format_rfc3339, so the tables
 * fix both the fields read and the text written back. Refusals are compared by their exact
 * message, which makes the wording part of what the parser must keep.
 */
#include "update/rfc3339.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

TEST(Rfc3339Test, ParsesAndWritesBack) {
  struct Case {
    const char* input;
    const char* written;
    DateTime fields;
  };
  // The last field is the offset in minutes: +05:30 gives 5 * 60 + 30 = 330, and -08:00 gives
  // -480. The fraction stays a string of digits, so ".50" keeps its trailing zero and twelve
  // digits survive. Lowercase letters come back as capitals, and a zero offset comes back as Z.
  // Second 60 passes here because 15:59:60 at -08:00 is 23:59:60 in UTC.
  const Case cases[] = {
      {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z", {2024, 5, 1, 12, 30, 0, "", 0}},
      {"2024-05-01t12:30:00z", "2024-05-01T12:30:00Z", {2024, 5, 1, 12, 30, 0, "", 0}},
      {"2024-02-29T23:59:59.123456789123+05:30",
       "2024-02-29T23:59:59.123456789123+05:30",
       {2024, 2, 29, 23, 59, 59, "123456789123", 330}},
      {"2000-12-31T00:00:00.50-08:00",
       "2000-12-31T00:00:00.50-08:00",
       {2000, 12, 31, 0, 0, 0, "50", -480}},
      {"1990-12-31T15:59:60-08:00",
       "1990-12-31T15:59:60-08:00",
       {1990, 12, 31, 15, 59, 60, "", -480}},
      {"0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z", {0, 1, 1, 0, 0, 0, "", 0}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.fields) << c.input;
    auto written = format_rfc3339(*parsed);
    ASSERT_TRUE(written.has_value()) << c.input;
    EXPECT_EQ(*written, c.written);
  }
}

TEST(Rfc3339Test, RejectsWithAReason) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // Days are checked against the month and year: February 29 fails in 2023 but passes in 2024
  // above. Second 60 at 12:59 UTC is refused, unlike the one that ends a UTC day. The offset is
  // required, and a lone dot needs at least one digit after it.
  const Case cases[] = {
      {"2024-13-01T00:00:00Z", "the 'month' component is out of range"},
      {"2023-02-29T00:00:00Z", "the 'day' component is out of range"},
      {"2024-04-31T00:00:00Z", "the 'day' component is out of range"},
      {"2024-01-01T24:00:00Z", "the 'hour' component is out of range"},
      {"2024-01-01T12:59:60Z", "the 'second' component is out of range"},
      {"2024-01-01T00:00:00+24:00", "the 'offset hour' component is out of range"},
      {"2024-01-01T00:00:00", "the 'offset hour' component could not be parsed"},
      {"2024-01-01 00:00:00Z", "a character literal was not valid: expected 'T'"},
      {"2024-01-01T00:00:00.Z", "the 'subsecond' component could not be parsed"},
      {"2024-01-01T00:00:00Zjunk", "unexpected trailing characters; the end of input was expected"},
      {"2024-1-01T00:00:00Z", "the 'month' component could not be parsed"},
      {"2024-01", "a character literal was not valid: expected '-'"},
      {"", "the 'year' component could not be parsed: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message, c.reason) << c.input;
  }
}

TEST(Rfc3339Test, FormatRefusesFieldsItCannotWrite) {
  // Each value breaks one field: a year of five digits, a negative year, a fraction holding a
  // letter, and an offset of 1440 minutes, which would be 24:00.
  for (const DateTime& bad :
       {DateTime{10000, 1, 1, 0, 0, 0, "", 0}, DateTime{-1, 1, 1, 0, 0, 0, "", 0},
        DateTime{2024, 1, 1, 0, 0, 0, "1a", 0}, DateTime{2024, 1, 1, 0, 0, 0, "", 1440}}) {
    EXPECT_FALSE(format_rfc3339(bad).has_value()) << bad.year;
  }
}

}  // namespace
}  // namespace velmora::update
