#pragma once

// The program's spine: assembles the application, builds the configuration
// record on its own thread, builds the application and runs the event loop.

#include <span>
#include <string>
#include <vector>

#include "host/app.h"

namespace velmora::shell {

// The application as the program assembles it: the facilities "log",
// "process" and "updater", the backend set-up and close listener, the own
// commands and the permission check. `command_line` is as the program was
// started, program path first.
[[nodiscard]] host::AppBuilder program_builder(std::vector<std::string> command_line);

// The program's run-event callback: the exit request stops the backend.
void on_run_event(host::App& app, const host::RunEvent& event);

// Never returns: the process ends with the run's exit code, or with 101 after
// a fatal start-up failure (its message on stderr). `argv` is not
// interpreted; everything after the program name is handed on at a restart.
[[noreturn]] void run(std::span<char*> argv);

}  // namespace velmora::shell
