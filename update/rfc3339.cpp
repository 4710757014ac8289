/*
 * Converts between RFC 3339 text and DateTime in both directions, checking every field against the
 * calendar. Parsing moves a Reader cursor once from left to right, filling the fields as written,
 * and then checks their ranges. Formatting checks the ranges first, so text is built only from a
 * value that can be represented. Neither direction shifts the time by its offset; that sum is made
 * only to place a leap second.
 */
#include "update/rfc3339.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::update {
namespace {

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to be 1..12, since it indexes the table. Both callers test it
// earlier in the same condition chain or in a preceding check.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `width` digits; the texts name the component like the rest.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  Result<int> digits(std::size_t width, std::string_view component) {
    // The length is tested before any character is read, so a short text reports the end of input
    // even if its remaining characters are not digits.
    if (m_pos + width > m_text.size()) {
      return fail(fmt::format("the '{}' component could not be parsed: unexpected end of input",
                              component));
    }
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = m_text[m_pos + i];
      if (!is_digit(c))
        return fail(fmt::format("the '{}' component could not be parsed", component));
      value = value * 10 + (c - '0');
    }
    // The cursor moves only once all digits are accepted; a failed read leaves it where it was.
    m_pos += width;
    return value;
  }

  // Consumes one character if it is any of those in `accepted`, so "Tt" takes either letter case.
  Result<void> literal(std::string_view accepted, std::string_view what) {
    if (m_pos < m_text.size() && accepted.find(m_text[m_pos]) != std::string_view::npos) {
      ++m_pos;
      return {};
    }
    return fail(fmt::format("a character literal was not valid: expected {}", what));
  }

  [[nodiscard]] bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
  [[nodiscard]] bool peek_digit() const { return m_pos < m_text.size() && is_digit(m_text[m_pos]); }
  [[nodiscard]] bool at_end() const { return m_pos == m_text.size(); }
  // Has no bounds check of its own: call it only after peek() or peek_digit() has returned true.
  char take() { return m_text[m_pos++]; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

std::unexpected<Error> out_of_range(std::string_view component) {
  return fail(fmt::format("the '{}' component is out of range", component));
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader in(text);
  DateTime out;
  struct Field {
    int* target;
    std::size_t width;
    const char* name;
    const char* separators;  // accepted after the field; empty for none
    const char* separator_name;
  };
  // The order of the rows is the order of the text. The seconds row has no separator because a
  // fraction or the offset may follow it.
  const Field fields[] = {
      {&out.year, 4, "year", "-", "'-'"},     {&out.month, 2, "month", "-", "'-'"},
      {&out.day, 2, "day", "Tt", "'T'"},      {&out.hour, 2, "hour", ":", "':'"},
      {&out.minute, 2, "minute", ":", "':'"}, {&out.second, 2, "second", "", ""},
  };
  // This loop checks syntax only; ranges wait until the whole text is read. "2024-13-01X"
  // therefore reports the missing 'T', not the month.
  for (const Field& field : fields) {
    auto value = in.digits(field.width, field.name);
    if (!value)
      return std::unexpected(value.error());
    *field.target = *value;
    if (*field.separators != '\0') {
      if (auto sep = in.literal(field.separators, field.separator_name); !sep) {
        return std::unexpected(sep.error());
      }
    }
  }
  if (in.peek('.')) {
    in.take();
    // RFC 3339 puts no limit on the fraction's length; every digit is kept.
    while (in.peek_digit()) out.fraction.push_back(in.take());
    // A point must be followed by at least one digit: "12:30:00.Z" fails here.
    if (out.fraction.empty())
      return fail("the 'subsecond' component could not be parsed");
  }

  if (in.peek('Z') || in.peek('z')) {
    in.take();
  } else if (in.peek('+') || in.peek('-')) {
    // The sign is kept apart and applied to the whole sum below, so it also covers the minutes:
    // "-05:30" gives -(5 * 60 + 30) = -330.
    const int sign = in.take() == '-' ? -1 : 1;
    auto hours = in.digits(2, "offset hour");
    if (!hours)
      return std::unexpected(hours.error());
    if (auto sep = in.literal(":", "':'"); !sep)
      return std::unexpected(sep.error());
    auto minutes = in.digits(2, "offset minute");
    if (!minutes)
      return std::unexpected(minutes.error());
    if (*hours > 23)
      return out_of_range("offset hour");
    if (*minutes > 59)
      return out_of_range("offset minute");
    out.offset_minutes = sign * (*hours * 60 + *minutes);
  } else {
    return fail("the 'offset hour' component could not be parsed");
  }
  if (!in.at_end())
    return fail("unexpected trailing characters; the end of input was expected");

  // The month comes before the day because days_in_month relies on it.
  if (out.month < 1 || out.month > 12)
    return out_of_range("month");
  if (out.day < 1 || out.day > days_in_month(out.year, out.month))
    return out_of_range("day");
  if (out.hour > 23)
    return out_of_range("hour");
  if (out.minute > 59)
    return out_of_range("minute");
  // The offset is subtracted to get UTC, and the double modulo brings a negative result back into
  // the day. For 00:59:60+01:00 the sum is 59 - 60 = -1, which becomes 1439, or 23:59, and is
  // accepted.
  if (out.second == 60) {
    // A leap second is only ever inserted as the last second of a UTC day.
    const int utc_minute_of_day =
        ((out.hour * 60 + out.minute - out.offset_minutes) % 1440 + 1440) % 1440;
    if (utc_minute_of_day != 23 * 60 + 59)
      return out_of_range("second");
  } else if (out.second > 59) {
    return out_of_range("second");
  }
  return out;
}

Result<std::string> format_rfc3339(const DateTime& value) {
  // An empty fraction passes, as all_of is true for an empty range; it means that no point is
  // written.
  const bool fraction_ok = std::all_of(value.fraction.begin(), value.fraction.end(), is_digit);
  if (value.year < 0 || value.year > 9999 || value.month < 1 || value.month > 12 || value.day < 1 ||
      value.day > days_in_month(value.year, value.month) || value.hour < 0 || value.hour > 23 ||
      value.minute < 0 || value.minute > 59 || value.second < 0 || value.second > 60 ||
      !fraction_ok || value.offset_minutes <= -1440 || value.offset_minutes >= 1440) {
    return fail("date-time field out of range for RFC 3339");
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", value.year, value.month,
                                 value.day, value.hour, value.minute, value.second);
  if (!value.fraction.empty())
    text += "." + value.fraction;
  if (value.offset_minutes == 0) {
    text += 'Z';
  } else {
    // Division and remainder work on the magnitude so that neither part carries a sign. For -30
    // this gives 0 and 30, written "-00:30"; the sign comes from the whole offset, since the hour
    // part alone would lose it.
    const int magnitude = value.offset_minutes < 0 ? -value.offset_minutes : value.offset_minutes;
    text += fmt::format("{}{:02}:{:02}", value.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                        magnitude % 60);
  }
  return text;
}

}  // namespace velmora::update
