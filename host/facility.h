#pragma once

// A named unit registered with the application builder: its page commands and
// the initialisation that receives its settings section of the record.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_config.h"
#include "host/commands.h"
#include "platform/error.h"

namespace velmora::host {

struct Facility {
  // Unique; also the prefix of its command keys ("plugin:{name}|...").
  std::string name;
  std::vector<Command> commands;
  // Called once while the application is built, in registration order, on
  // the main thread, before any window exists. `settings` is the record's
  // section under `name`, or null when it has none. An error fails the build.
  std::function<Result<void>(const AppConfig& config, const nlohmann::json& settings)> init;
  // Called once on the UI thread when the run's exit request is raised,
  // before the run-event callback sees it. Ends the facility's waits so the
  // workers can be joined; must return promptly.
  std::function<void()> on_exit_requested = {};
};

}  // namespace velmora::host
