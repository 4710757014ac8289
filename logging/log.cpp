#include "logging/log.h"

#include <utility>

namespace velmora::logging {

namespace {
// Set once and never cleared: records may arrive from any thread up to the
// very end of the process, so the logger is never destroyed.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

bool install(std::unique_ptr<Logger> logger, Level max_level) {
  if (logger == nullptr)
    return false;
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  static_cast<void>(logger.release());
  detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_release);
  return true;
}

void dispatch(const Record& record) {
  if (!enabled(record.level))
    return;
  if (Logger* logger = g_logger.load(std::memory_order_acquire); logger != nullptr) {
    logger->log(record);
  }
}

namespace detail {
void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string message) {
  dispatch(Record{.level = level,
                  .target = target,
                  .message = message,
                  .file = file,
                  .line = line,
                  .key_values = {}});
}
}  // namespace detail

}  // namespace velmora::logging
