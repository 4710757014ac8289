#include "logging/line_format.h"

#include <fmt/format.h>

namespace velmora::logging {

std::string format_line(const Record& record, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Calendar arithmetic on system_clock is UTC by definition, so the
  // machine's zone setting cannot leak in.
  const auto seconds = floor<std::chrono::seconds>(now);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), record.target,
                     level_name(record.level), record.message);
}

std::string debug_render(const Record& record) {
  std::string pairs;
  for (const KeyValue& pair : record.key_values) {
    fmt::format_to(std::back_inserter(pairs), "{}{:?}: {:?}", pairs.empty() ? "" : ", ", pair.key,
                   pair.value);
  }
  const std::string line = record.line.has_value() ? fmt::format("{}", *record.line) : "none";
  return fmt::format(
      "Record {{ level: {}, target: {:?}, message: {:?}, file: {:?}, line: {}, key_values: "
      "{{{}}} }}",
      level_name(record.level), record.target, record.message, record.file, line, pairs);
}

std::string failure_report(const Record& record, const Error& error) {
  return fmt::format(
      "Error performing logging.\n\tattempted to log: {}\n\trecord: {}\n\tlogging error: {}",
      record.message, debug_render(record), error.message);
}

}  // namespace velmora::logging
