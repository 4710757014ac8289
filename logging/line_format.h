#pragma once

// The text of a log line and of a sink-failure report. Pure functions of their
// arguments; safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "platform/error.h"

namespace velmora::logging {

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n" with the time in UTC,
// whole seconds. Target and message go in with their control characters
// escaped (escape_controls), so every record is exactly one line: text from
// outside (a release's version, a page's log call) cannot start a line of
// its own that reads like the program's.
[[nodiscard]] std::string format_line(const Record& record,
                                      std::chrono::system_clock::time_point now);

// `text` with each control character written as an escape: line feed,
// carriage return and tab as \n, \r and \t, the others of C0, DEL and
// the C1 controls (U+0080 to U+009F) as \u001b-style escapes. Everything
// else is kept byte for byte: non-ASCII text, backslashes, and bytes that
// are not UTF-8.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Every field of the record, strings quoted and escaped, for failure reports.
[[nodiscard]] std::string debug_render(const Record& record);

// Four lines joined by line feeds, the last without one: what standard error
// receives when a sink could not take a record.
[[nodiscard]] std::string failure_report(const Record& record, const Error& error);

}  // namespace velmora::logging
