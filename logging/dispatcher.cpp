/*
 * Hands each accepted record to the sinks: log() formats it once, writes the line to them in turn
 * and reports a failure without stopping.
 */
#include "logging/dispatcher.h"

#include <chrono>
#include <utility>

#include "logging/line_format.h"
#include "platform/file.h"

namespace velmora::logging {

Dispatcher::Dispatcher(Level max_level, std::vector<std::unique_ptr<Sink>> sinks)
    : m_max_level(max_level), m_sinks(std::move(sinks)) {}

void Dispatcher::log(const Record& record) {
  // Level numbers grow with verbosity: under a maximum of Info (3), Debug (4) is dropped.
  if (static_cast<std::uint8_t>(record.level) > static_cast<std::uint8_t>(m_max_level))
    return;
  const std::string line = format_line(record, std::chrono::system_clock::now());
  for (const auto& sink : m_sinks) {
    if (auto written = sink->write_line(line); !written.has_value()) {
      platform::write_standard_error(failure_report(record, written.error()));
    }
  }
}

}  // namespace velmora::logging
