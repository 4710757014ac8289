/*
 * Turns requests to clear the engine's cached pages into clearings that run one at a time, and
 * keeps a marker file so that an unfinished request outlives the run. connect_clearing must come
 * first, as it sets the marker path and the gate the other functions use. A request writes the
 * marker and asks the gate whether to start; clearing_done then carries out what the gate decided.
 */
#include "host/clearing.h"

#include "host/engine.h"
#include "host/refusal_page.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace velmora::host {
namespace {

// Only the file's existence counts, so nothing is written into it. A failure is logged and the
// clearing goes on.
void write_marker(const App::State& state) {
  if (!state.clearing_marker)
    return;
  const std::filesystem::path& marker = *state.clearing_marker;
  Result<void> written = platform::create_directories(marker.parent_path());
  if (written.has_value()) {
    auto file = platform::AppendFile::open(marker);
    if (!file.has_value())
      written = fail(file.error());
  }
  if (!written.has_value())
    VLOG_WARN("app_lib",
              "Could not mark the backend's cached pages for clearing ({}): if this run ends "
              "before they are cleared, the next one will not clear them",
              written.error().message);
}

void remove_marker(const App::State& state) {
  if (!state.clearing_marker)
    return;
  if (auto removed = platform::remove_file(*state.clearing_marker); !removed.has_value())
    VLOG_WARN("app_lib",
              "Could not remove {}: the next start clears the backend's cached pages "
              "again ({})",
              state.clearing_marker->string(), removed.error().message);
}

}  // namespace

void connect_clearing(App::State& state, std::optional<std::filesystem::path> marker) {
  // Looked up before the path is moved into the state on the next line.
  const bool startup_clearing = marker && platform::path_exists(*marker);
  state.clearing_marker = std::move(marker);
  state.clearing_gate = ClearingGate(state.page_guard.page_origins, startup_clearing);
  if (state.page_guard.connect_cleaner)
    state.page_guard.connect_cleaner([&state] { request_clearing(state); });
}

void begin_startup_clearing(App::State& state) {
  if (state.clearing_gate.closed() && !state.clearing_gate.clearing())
    request_clearing(state);
}

void request_clearing(App::State& state) {
  // Written even when a clearing already runs, as the request merged into it must survive too.
  write_marker(state);
  if (state.clearing_gate.begin_clearing())
    start_clearing(state);
}

void clearing_done(App::State& state, bool succeeded) {
  auto ended = state.clearing_gate.clearing_ended(succeeded);
  // This comes before the held pages load: one of them may ask for a clearing, and its new marker
  // must not be removed.
  if (ended.remove_marker)
    remove_marker(state);
  for (const auto& [label, url] : ended.release) {
    // A window closed while its address was held is skipped.
    if (NativeWindow* window = state.find(label))
      load_url(*window, url);
  }
  // The gate already counts this clearing as begun; going through request_clearing would queue yet
  // another.
  if (ended.clear_again)
    start_clearing(state);
}

void show_refusal(NativeWindow& window, CommitVerdict verdict) {
  // Logged first, while the window still has the refused address.
  VLOG_INFO("app_lib", "Not showing {} in window `{}`: the refusal page takes its place",
            page_url(window), window.label);
  const AppConfig& config = window.state->config;
  load_url(window, refusal_page_address(
                       verdict, logging::app_log_path(config.identifier, config.product_name)));
}

}  // namespace velmora::host
