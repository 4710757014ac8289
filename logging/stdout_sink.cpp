/*
 * Passes each line to the process's standard output and always reports success.
 */
#include "logging/sink.h"
#include "platform/file.h"

namespace velmora::logging {

Result<void> StdoutSink::write_line(std::string_view line) {
  platform::write_standard_output(line);
  return {};
}

}  // namespace velmora::logging
