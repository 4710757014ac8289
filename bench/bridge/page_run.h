#pragma once

// Runs one script in the program's start page, in a real window of the
// program's own assembly (its facilities, own commands and permission check;
// no backend is started), and hands back what the script reported. Shared by
// the page-side bridge benchmarks. Needs $DISPLAY.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "platform/error.h"

namespace velmora::bench {

// `script` starts the work and, once done, sets `window.benchResult` to the
// JSON text of an object: its figures, or {"error": "..."}. Returns that
// object, or why there is none (the window could not be built, the page went
// elsewhere, `limit` passed, the script's error).
// `adjust` sees the program's builder before it builds (to observe commands).
[[nodiscard]] Result<nlohmann::json> run_in_start_page(
    const std::string& script, std::chrono::seconds limit,
    const std::function<void(host::AppBuilder&)>& adjust = {});

// The upper median of a few rounds' figures; 0 for none.
[[nodiscard]] double median(std::vector<double> values);
// The figures as whole numbers, blank-separated, for printing each round.
[[nodiscard]] std::string listed(const std::vector<double>& values);

// The load average of the machine, "1 min, 5 min, 15 min", for printing
// beside figures taken on a shared machine.
[[nodiscard]] std::string load_average();

// The engine's rendering mode as this process's environment sets it:
// compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1) or accelerated
// compositing, which without a GPU is drawn in software by llvmpipe.
[[nodiscard]] std::string rendering_mode();

}  // namespace velmora::bench
