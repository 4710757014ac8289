#pragma once

// RFC 3339 date-times ("2024-05-01T12:30:00.25+02:00"). Pure functions, no
// clock and no time zone database: the value keeps the fields as written,
// the offset included, so writing it back gives the same instant in the same
// form.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::update {

struct DateTime {
  int year = 1970;         // 0000..9999
  int month = 1;           // 1..12
  int day = 1;             // 1..28/29/30/31
  int hour = 0;            // 0..23
  int minute = 0;          // 0..59
  int second = 0;          // 0..59, or 60 for a leap second at 23:59 UTC
  std::string fraction;    // the digits after the decimal point, as written; empty for none
  int offset_minutes = 0;  // east of UTC, -1439..1439

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Accepts "T"/"t" between date and time and "Z"/"z" for UTC. The error text
// is the reason alone ("the 'month' component is out of range"); callers add
// their own context.
[[nodiscard]] Result<DateTime> parse_rfc3339(std::string_view text);

// Writes "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; a zero offset is
// written "Z". Fails when a field is outside the ranges above.
[[nodiscard]] Result<std::string> format_rfc3339(const DateTime& value);

}  // namespace velmora::update
