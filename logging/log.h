#pragma once

// The logging facade: levels, targets and one process-wide maximum level.
// Any thread may log at any time. Until a logger is installed the maximum
// level is "off" and every record is dropped.
//
//   VLOG_INFO("app_lib", "Backend server spawned successfully with PID {}", pid);
//
// A record above the maximum level costs one relaxed atomic load and a
// comparison: the macro tests the level before the arguments are formatted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora::logging {

// Numbers grow with verbosity; 0 means "off".
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

struct KeyValue {
  std::string key;
  std::string value;
};

// One log record. Only level, target and message reach a line; file, line and
// key-values travel with the record (they show up in failure reports).
struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::string_view file;  // empty when unknown
  std::optional<std::uint32_t> line;
  std::span<const KeyValue> key_values;
};

// Receives every record that passed the maximum level. Called from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
};

namespace detail {
inline std::atomic<std::uint8_t> g_max_level{0};
void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string message);
}  // namespace detail

[[nodiscard]] inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs the process-wide logger and sets the maximum level. Only the first
// call succeeds; the logger then lives until the process ends.
[[nodiscard]] bool install(std::unique_ptr<Logger> logger, Level max_level);

// Hands a finished record to the installed logger, if the level passes.
void dispatch(const Record& record);

}  // namespace velmora::logging

#define VLOG_AT(level_, target_, ...)                                        \
  do {                                                                       \
    if (::velmora::logging::enabled(level_)) {                               \
      ::velmora::logging::detail::write(level_, target_, __FILE__, __LINE__, \
                                        ::fmt::format(__VA_ARGS__));         \
    }                                                                        \
  } while (0)

#define VLOG_ERROR(target_, ...) VLOG_AT(::velmora::logging::Level::Error, target_, __VA_ARGS__)
#define VLOG_WARN(target_, ...) VLOG_AT(::velmora::logging::Level::Warn, target_, __VA_ARGS__)
#define VLOG_INFO(target_, ...) VLOG_AT(::velmora::logging::Level::Info, target_, __VA_ARGS__)
#define VLOG_DEBUG(target_, ...) VLOG_AT(::velmora::logging::Level::Debug, target_, __VA_ARGS__)
#define VLOG_TRACE(target_, ...) VLOG_AT(::velmora::logging::Level::Trace, target_, __VA_ARGS__)
