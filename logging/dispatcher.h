#pragma once

// The logger behind the facade: drops records above its maximum level,
// formats each accepted record once and hands the same line to every sink in
// order. No lock is held across two sinks, so a slow or failing sink never
// holds up another thread's write to the others.

#include <memory>
#include <vector>

#include "logging/log.h"
#include "logging/sink.h"

namespace velmora::logging {

class Dispatcher final : public Logger {
 public:
  Dispatcher(Level max_level, std::vector<std::unique_ptr<Sink>> sinks);

  // Any thread. A sink's failure goes to standard error as a four-line report
  // and the remaining sinks still get the line.
  void log(const Record& record) override;

 private:
  Level m_max_level;
  std::vector<std::unique_ptr<Sink>> m_sinks;
};

}  // namespace velmora::logging
