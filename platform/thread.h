#pragma once

// A thread with a chosen stack size, for work that needs more stack than the
// platform's default (Windows gives a new thread 1 MiB).

#include <cstddef>
#include <functional>

#include "platform/error.h"

namespace velmora::platform {

// Runs `fn` on a new thread whose stack is `stack_size` bytes and blocks
// until it has finished. Fails, without running `fn`, when the thread cannot
// be created; the error is the system's description of why.
[[nodiscard]] Result<void> run_on_thread(std::size_t stack_size, std::function<void()> fn);

}  // namespace velmora::platform
