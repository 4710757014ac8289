// Round trip of page commands through the bridge: 1000 sequential
// `get_system_specs` calls from the program's start page in a real window of
// the program's own assembly, p50 and p99 against the target (p50 under
// 1 ms). The page times each call with performance.now(), which this engine
// rounds down to whole milliseconds; so the bench also stamps, on the native
// side, each time the command's handler runs: with the calls strictly one
// after another, the gap between two runs is one whole round trip (reply to
// the page, its promise, the next request back), measured exactly. Beside it,
// the same page's fetch of a loopback HTTP server answering the same reply:
// the engine's own network path.
//
// usage (needs $DISPLAY and a free port 3780, or the start page hands over):
//   flock /tmp/velmora-port-3780.lock xvfb-run -a build/bench/bridge/velmora_roundtrip_bench
//   [calls]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bridge/page_run.h"
#include "bridge/own_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times `calls` sequential awaits of `step` after `warm` untimed ones; the
// page's clock is read around each one and once around all of them (the
// clock may be coarse: the mean over the whole run is exact).
constexpr const char* kTimedLoop = R"(
const timed = async (calls, warm, step) => {
  for (let i = 0; i < warm; ++i) await step();
  const each = [];
  const tenths = [];
  const tenth = Math.max(1, Math.floor(calls / 10));
  const begin = performance.now();
  for (let i = 0; i < calls; ++i) {
    if (i % tenth === 0) tenths.push(performance.now());
    const t = performance.now();
    await step();
    each.push(performance.now() - t);
  }
  const end = performance.now();
  tenths.push(end);
  return { each, total: end - begin, tenths, tenth };
};
const clockStep = () => {
  let smallest = Infinity;
  for (let i = 0; i < 200000; ++i) {
    const a = performance.now(), b = performance.now();
    if (b > a) smallest = Math.min(smallest, b - a);
  }
  return smallest;
};
)";

struct Series {
  std::vector<double> each_ms;
  double total_ms = 0;
};

Series series_of(const nlohmann::json& value) {
  Series series;
  series.each_ms = value.at("each").get<std::vector<double>>();
  series.total_ms = value.at("total").get<double>();
  std::sort(series.each_ms.begin(), series.each_ms.end());
  return series;
}

// The gaps between successive handler runs of one timed block of `calls`
// stamps starting at `first`, in ms; unsorted, in call order.
std::vector<double> gaps_in_order(const std::vector<Clock::time_point>& handled, std::size_t first,
                                  int calls) {
  std::vector<double> gaps;
  const std::size_t end = std::min(handled.size(), first + static_cast<std::size_t>(calls));
  for (std::size_t i = first + 1; i < end; ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(handled[i] - handled[i - 1]).count());
  }
  return gaps;
}

Series native_gaps(std::vector<double> gaps) {
  Series series;
  for (double gap : gaps) series.total_ms += gap;
  series.each_ms = std::move(gaps);
  std::sort(series.each_ms.begin(), series.each_ms.end());
  return series;
}

// Mean time per call in successive tenths of a page-timed block, from the
// page clock read at each tenth's start: exact enough over a hundred calls.
std::string page_drift(const nlohmann::json& block) {
  const auto marks = block.at("tenths").get<std::vector<double>>();
  const std::size_t per = block.at("tenth").get<std::size_t>();
  const std::size_t calls = block.at("each").size();
  std::string text;
  for (std::size_t i = 1; i < marks.size(); ++i) {
    const std::size_t calls_in = std::min(per, calls - (i - 1) * per);  // the last may be short
    text += fmt::format(" {:.2f}", (marks[i] - marks[i - 1]) / static_cast<double>(calls_in));
  }
  return text;
}

// Means of successive tenths of the gaps, in call order: shows a drift
// that percentiles hide.
std::string drift(const std::vector<double>& gaps) {
  const std::size_t step = std::max<std::size_t>(1, gaps.size() / 10);
  std::string text;
  for (std::size_t at = 0; at + step <= gaps.size(); at += step) {
    double sum = 0;
    for (std::size_t i = at; i < at + step; ++i) sum += gaps[i];
    text += fmt::format(" {:.2f}", sum / static_cast<double>(step));
  }
  return text;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void print_series(const char* name, const Series& series) {
  const auto n = static_cast<double>(series.each_ms.size());
  std::printf("  %-44s p50 %7.3f  p99 %7.3f  max %7.3f  mean %7.3f ms  (n=%zu)\n", name,
              percentile(series.each_ms, 0.50), percentile(series.each_ms, 0.99),
              series.each_ms.empty() ? 0.0 : series.each_ms.back(), series.total_ms / n,
              series.each_ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "velmora_roundtrip_bench needs $DISPLAY (run it under xvfb-run)\n");
    return 2;
  }

  httplib::Server loopback;
  loopback.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Cache-Control", "no-store");
    res.set_content(R"({"cpu_cores":2,"os_name":"linux","arch":"x86_64","gpu_accelerated":true})",
                    "application/json");
  });
  const int port = loopback.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { loopback.listen_after_bind(); });

  const std::string script = std::string(kTimedLoop) + fmt::format(R"(
(async () => {{
  const calls = {0};
  const specs = () => velmora.invoke("get_system_specs");
  const http = () =>
    fetch("http://127.0.0.1:{1}/echo", {{ method: "POST", body: "{{}}", cache: "no-store" }})
      .then((r) => r.text());
  // A call the permission check turns away: answered by the bridge alone.
  const refused = () => velmora.invoke("plugin:window|close").then(
    () => {{ throw new Error("plugin:window|close was allowed"); }}, () => {{}});
  const moving = {{ specs: await timed(calls, 50, specs), http: await timed(calls, 50, http),
                   refused: await timed(calls, 50, refused) }};
  // The page's spinner and pulsing logo, stopped: what they cost each call.
  for (const animation of document.getAnimations()) animation.pause();
  const still = {{ specs: await timed(calls, 50, specs), http: await timed(calls, 50, http) }};
  window.benchResult = JSON.stringify({{ moving, still, clockStep: clockStep() }});
}})().catch((error) => {{ window.benchResult = JSON.stringify({{ error: String(error) }}); }});
)",
                                                                   calls, port);

  std::printf("%s; load average before: %s\n", velmora::bench::rendering_mode().c_str(),
              velmora::bench::load_average().c_str());
  // Stamps taken on the UI thread, where the handler runs, around nothing
  // else: the program's own commands with get_system_specs wrapped.
  std::vector<Clock::time_point> handled;
  handled.reserve(2 * static_cast<std::size_t>(calls) + 100);
  const auto observe = [&handled](velmora::host::AppBuilder& builder) {
    auto commands = velmora::bridge::own_commands();
    for (auto& command : commands) {
      if (command.name != "get_system_specs")
        continue;
      command.run = [&handled, run = std::move(command.run)](const auto& context,
                                                             const auto& args) {
        handled.push_back(Clock::now());
        return run(context, args);
      };
    }
    builder.invoke_handler(std::move(commands));
  };
  auto result = velmora::bench::run_in_start_page(script, std::chrono::seconds(300), observe);
  const std::string load_after = velmora::bench::load_average();
  loopback.stop();
  serving.join();
  if (!result.has_value()) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  const nlohmann::json& figures = *result;
  std::printf("%d sequential calls each, timed in the start page (clock step %.3f ms)\n", calls,
              figures.at("clockStep").get<double>());
  // Each block of calls follows 50 warm-up calls; the HTTP blocks stamp nothing.
  const std::size_t warm = 50;
  const auto moving_gaps = gaps_in_order(handled, warm, calls);
  const auto still_gaps =
      gaps_in_order(handled, warm + static_cast<std::size_t>(calls) + warm, calls);
  const Series specs = series_of(figures.at("moving").at("specs"));
  const Series gaps = native_gaps(moving_gaps);
  std::printf("the start page as it is (spinner and logo animated):\n");
  print_series("velmora.invoke(\"get_system_specs\")", specs);
  print_series("  the same, native gap between handler runs", gaps);
  std::printf("    mean gap per tenth of the calls, in order (ms):%s\n",
              drift(moving_gaps).c_str());
  print_series("loopback HTTP fetch of the same reply", series_of(figures.at("moving").at("http")));
  print_series("velmora.invoke(\"plugin:window|close\"), refused",
               series_of(figures.at("moving").at("refused")));
  std::printf("    mean per call per tenth of the calls, in order (ms):%s\n",
              page_drift(figures.at("moving").at("refused")).c_str());
  std::printf("the same page with its animations paused:\n");
  print_series("velmora.invoke(\"get_system_specs\")", series_of(figures.at("still").at("specs")));
  print_series("  the same, native gap between handler runs", native_gaps(still_gaps));
  print_series("loopback HTTP fetch of the same reply", series_of(figures.at("still").at("http")));
  // The page's own figure decides when its clock can tell; at a whole
  // millisecond per step it cannot, and the exact native gap does.
  const bool coarse = figures.at("clockStep").get<double>() >= 0.5;
  const double p50 = coarse ? percentile(gaps.each_ms, 0.50) : percentile(specs.each_ms, 0.50);
  std::printf("target: get_system_specs p50 under 1 ms (the page as it is): %s (%.3f ms, %s)\n",
              p50 < 1.0 ? "met" : "MISSED", p50,
              coarse ? "native gap, the page's clock is too coarse" : "page clock");
  std::printf("load average after: %s\n", load_after.c_str());
  return 0;
}
