#include "host/clearing.h"

#include "host/engine.h"

namespace velmora::host {

void connect_clearing(App::State& state) {
  state.clearing_gate = ClearingGate(state.page_guard.page_origins);
  if (state.page_guard.connect_cleaner)
    state.page_guard.connect_cleaner([&state] { request_clearing(state); });
}

void begin_startup_clearing(App::State& state) {
  if (state.clearing_gate.closed() && !state.clearing_gate.clearing())
    request_clearing(state);
}

void request_clearing(App::State& state) {
  if (state.clearing_gate.begin_clearing())
    start_clearing(state);
}

void clearing_done(App::State& state) {
  auto ended = state.clearing_gate.clearing_ended();
  for (const auto& [label, url] : ended.release) {
    if (NativeWindow* window = state.find(label))
      load_url(*window, url);
  }
  if (ended.clear_again)
    start_clearing(state);
}

}  // namespace velmora::host
