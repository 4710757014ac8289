#pragma once

// The text of a log line and of a sink-failure report. Pure functions of their
// arguments; safe from any thread.

#include <chrono>
#include <string>

#include "logging/log.h"
#include "platform/error.h"

namespace velmora::logging {

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n" with the time in UTC,
// whole seconds. The message goes in unchanged, line feeds and all.
[[nodiscard]] std::string format_line(const Record& record,
                                      std::chrono::system_clock::time_point now);

// Every field of the record, strings quoted and escaped, for failure reports.
[[nodiscard]] std::string debug_render(const Record& record);

// Four lines joined by line feeds, the last without one: what standard error
// receives when a sink could not take a record.
[[nodiscard]] std::string failure_report(const Record& record, const Error& error);

}  // namespace velmora::logging
