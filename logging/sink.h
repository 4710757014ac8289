#pragma once

// Where finished log lines go. A sink receives one complete line (separator
// included) per call, from any thread, and must not let two calls interleave.

#include <string_view>

#include "platform/error.h"

namespace velmora::logging {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes and flushes one line. An error is reported by the caller; the sink
  // stays usable for the next line.
  [[nodiscard]] virtual Result<void> write_line(std::string_view line) = 0;
};

// The process's standard output. A process without one (a windowed program
// started from the desktop) loses the lines silently; that is not a failure.
class StdoutSink final : public Sink {
 public:
  [[nodiscard]] Result<void> write_line(std::string_view line) override;
};

}  // namespace velmora::logging
