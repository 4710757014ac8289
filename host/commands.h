#pragma once

// Native commands as the shell dispatches them. A command is looked up by its
// key: "plugin:{facility}|{name}" for a facility's command, the bare name for
// one of the program's own (the command handler's).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/handle_table.h"

namespace velmora::host {

class App;

// A JSON value, or the plain error text the page receives.
using CommandReply = std::expected<nlohmann::json, std::string>;

// Who is calling. `handles` is the calling web view's table and stays alive
// for as long as the context does, even if the web view goes away meanwhile.
struct CommandContext {
  App* app = nullptr;
  std::string window_label;
  std::string webview_label;
  std::string origin;  // e.g. "velmora://localhost" or "http://localhost:3780"
  std::shared_ptr<HandleTable> handles;
};

enum class CommandMode {
  // Runs on the UI thread, inside the call.
  Sync,
  // Runs on a worker thread of the pool; may block (network, disk). It must
  // not touch GTK or WebKit; use post_to_ui for that.
  Async,
};

using CommandFn = std::function<CommandReply(const CommandContext&, const nlohmann::json& args)>;

struct Command {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  CommandFn run;
};

// One call as it reaches the dispatcher.
struct Invocation {
  std::string window_label;
  std::string webview_label;
  std::string origin;
  std::string key;
  nlohmann::json args = nlohmann::json::object();
};

// "plugin:{facility}|{command}".
[[nodiscard]] inline std::string facility_command_key(std::string_view facility,
                                                      std::string_view command) {
  return "plugin:" + std::string(facility) + "|" + std::string(command);
}

}  // namespace velmora::host
