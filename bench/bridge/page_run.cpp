/*
 * Builds the program with an incognito front window, runs its event loop and drives the page by
 * polling it with script expressions. Once the window is ready, a first poll launches the script,
 * a second waits for its outcome, and that answer ends the loop. Only then is the captured text
 * unpacked into figures or an error. The remaining helpers condense figures and describe the
 * machine for printed reports.
 */
#include "bench/bridge/page_run.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "shell/config.h"
#include "shell/startup.h"
#include "tests/host/gui_fixture.h"

namespace velmora::bench {

Result<nlohmann::json> run_in_start_page(const std::string& script, std::chrono::seconds limit,
                                         const std::function<void(host::AppBuilder&)>& adjust) {
  auto config = shell::build_config();
  if (!config.has_value())
    return std::unexpected(config.error());
  config->windows.front().webview.incognito = true;
  auto builder = shell::program_builder({"velmora"});
  builder.setup([](host::App&) -> Result<void> { return {}; });
  if (adjust)
    adjust(builder);
  auto app = builder.build(std::move(*config));
  if (!app.has_value())
    return std::unexpected(app.error());

  // The start page hands over to the workstation as soon as something
  // answers on port 3780; the run must not share the port with a backend.
  const std::string started =
      "window.velmora && location.protocol === 'velmora:' && !window.benchStarted ? "
      "(window.benchStarted = true, (() => {" +
      script + "\n})(), 1) : 0";
  // Stays an empty string while the script is still working; the prefixes tell a result from a
  // page that navigated away.
  const std::string finished =
      "location.protocol !== 'velmora:' ? 'left:' + location.href : "
      "(typeof window.benchResult === 'string' ? 'done:' + window.benchResult : '')";
  std::string outcome;
  const int code = host::testing::run_guarded(
      **app,
      [&](host::App& a, const host::RunEvent& event) {
        shell::on_run_event(a, event);
        if (event.kind != host::RunEventKind::Ready)
          return;
        // The expression gives 0 until the page is ready, and its benchStarted flag keeps a
        // repeated poll from launching the script twice.
        host::testing::poll_script(
            a, "main", started, [](const std::string& r) { return r == "1"; },
            [&, limit](const std::string&) {
              // Poll answers arrive as JSON text, so an empty string is two quote characters, not
              // zero length.
              host::testing::poll_script(
                  a, "main", finished, [](const std::string& r) { return r != "\"\""; },
                  [&](const std::string& r) {
                    outcome = r;
                    a.request_exit(0);
                  },
                  limit);
            });
      },
      limit + std::chrono::seconds(30));
  if (code != 0)
    return fail(fmt::format("the window's run ended with {}", code));
  // The answer is JSON inside a JSON string: "done:{\"total\":5}" first decodes to
  // done:{"total":5}, and the part after the prefix is parsed again. Parsing doesn't throw;
  // malformed text fails the type checks instead.
  auto text = nlohmann::json::parse(outcome, nullptr, false);
  if (!text.is_string())
    return fail(fmt::format("the page reported no result: {}", outcome));
  const std::string seen = text.get<std::string>();
  if (!seen.starts_with("done:"))
    return fail(fmt::format("the page reported no result: {}", seen));
  auto figures = nlohmann::json::parse(seen.substr(5), nullptr, false);
  if (!figures.is_object() || figures.contains("error"))
    return fail(fmt::format("the page failed: {}", seen.substr(5)));
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  // Four values give index 2, so {4, 1, 3, 2} yields 3, with no averaging of the middle pair.
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += fmt::format("{}{:.0f}", text.empty() ? "" : " ", v);
  return text;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  // If the file can't be read, the zeros remain and are printed.
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return fmt::format("{:.2f}, {:.2f}, {:.2f}", one, five, fifteen);
}

std::string rendering_mode() {
  const char* off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  // Unset, empty and "0" all count as accelerated.
  return off && *off && std::string_view(off) != "0"
             ? "compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1)"
             : "accelerated compositing (llvmpipe without a GPU)";
}

}  // namespace velmora::bench
