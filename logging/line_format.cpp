/*
 * Builds the text of log lines and failure reports from a record. format_line() and
 * failure_report() pass outside text through escape_controls(), while debug_render() relies on
 * fmt's quoted debug form, so a line feed inside a field never breaks the layout.
 */
#include "logging/line_format.h"

#include <fmt/format.h>

namespace velmora::logging {

namespace {

bool is_c0_or_delete(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

// The UTF-8 form of U+0080 to U+009F: C2 80 to C2 9F.
bool starts_c1(std::string_view text, std::size_t at) {
  // The length test comes before the second byte is read, so a lone C2 at the end of the text is
  // no match.
  return static_cast<unsigned char>(text[at]) == 0xc2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tested first, because C2 alone is no C0 control and would be copied unchanged by the next
    // branch.
    if (starts_c1(text, i)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else if (!is_c0_or_delete(byte)) {
      out.push_back(text[i]);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
    }
  }
  return out;
}

std::string format_line(const Record& record, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Calendar arithmetic on system_clock is UTC by definition, so the
  // machine's zone setting cannot leak in.
  const auto seconds = floor<std::chrono::seconds>(now);
  // Splits the time into whole days for the date and a remainder below 24 hours for the clock.
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), escape_controls(record.target),
                     level_name(record.level), escape_controls(record.message));
}

std::string debug_render(const Record& record) {
  std::string pairs;
  for (const KeyValue& pair : record.key_values) {
    // The separator goes before each pair except the first, when `pairs` is still empty.
    fmt::format_to(std::back_inserter(pairs), "{}{:?}: {:?}", pairs.empty() ? "" : ", ", pair.key,
                   pair.value);
  }
  const std::string line = record.line.has_value() ? fmt::format("{}", *record.line) : "none";
  // Doubled braces print as single ones, so the pairs end up inside their own braces.
  return fmt::format(
      "Record {{ level: {}, target: {:?}, message: {:?}, file: {:?}, line: {}, key_values: "
      "{{{}}} }}",
      level_name(record.level), record.target, record.message, record.file, line, pairs);
}

std::string failure_report(const Record& record, const Error& error) {
  return fmt::format(
      "Error performing logging.\n\tattempted to log: {}\n\trecord: {}\n\tlogging error: {}",
      escape_controls(record.message), debug_render(record), escape_controls(error.message));
}

}  // namespace velmora::logging
