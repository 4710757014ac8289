#pragma once

// The program's spine: assembles the application, builds the configuration
// record on its own thread, builds the application and runs the event loop.

#include <span>

namespace velmora::shell {

// Never returns: the process ends with the run's exit code, or with 101 after
// a fatal start-up failure (its message on stderr). `argv` is not
// interpreted; everything after the program name is handed on at a restart.
[[noreturn]] void run(std::span<char*> argv);

}  // namespace velmora::shell
