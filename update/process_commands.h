#pragma once

// The "process" facility: pages end the program, or restart it, through the
// window shell's exit request, so the run-event callback still stops the
// backend this run launched.
//
//   "exit"    { "code": signed 32-bit integer }  -> null
//   "restart" {}                                  -> null
//
// Both run on the UI thread and answer before the process ends. When the
// request cannot reach a running loop, the command ends the process itself
// after the shell's pre-exit clean-up: "exit" with its code (after the ERROR
// line "failed to exit: {}" under "host::app"), "restart" with 0 once the new
// instance has been started (or "failed to restart app: {}" under
// "host::process" if it could not be). POSIX keeps only the low 8 bits of an
// exit status: code -1 is seen as 255.

#include <string>
#include <string_view>
#include <vector>

#include "host/commands.h"

namespace velmora::update {

inline constexpr std::string_view kProcessFacilityName = "process";

// `arguments` are the program's own arguments (without its path), which a
// restart that has to start the new instance itself hands on; the same list
// the application builder was given.
[[nodiscard]] std::vector<host::Command> process_commands(std::vector<std::string> arguments);

}  // namespace velmora::update
