// The "app" facility: what the page may ask about the application.
//
//   name, version, identifier   the record's identity, as strings
//   shell_version               this window shell's version
//   bundle_type                 the installer kind the build ships in, or "unknown"
//   supports_multiple_windows   true: the shell keeps any number of windows
//   register_listener, remove_listener
//                               refused: run events are not offered to pages

#include <fmt/format.h>

#include "host/builtin_facilities.h"

#ifndef VELMORA_SHELL_VERSION
#error "VELMORA_SHELL_VERSION must be defined by the build"
#endif

namespace velmora::host {
namespace {

using nlohmann::json;

Command answer(std::string name, std::function<json(const AppConfig&)> value) {
  return Command{
      std::move(name), CommandMode::Sync,
      [value = std::move(value)](const CommandContext& context, const json&) -> CommandReply {
        return json_text(value(context.app->config()));
      }};
}

Command refuse(std::string name, std::string message) {
  return Command{
      std::move(name), CommandMode::Sync,
      [message = std::move(message)](const CommandContext&, const json&) -> CommandReply {
        return std::unexpected(message);
      }};
}

}  // namespace

Facility app_facility() {
  Facility facility{.name = "app", .commands = {}, .init = {}};
  auto& commands = facility.commands;
  commands.push_back(answer("name", [](const AppConfig& c) { return json(c.product_name); }));
  commands.push_back(answer("version", [](const AppConfig& c) { return json(c.version); }));
  commands.push_back(answer("identifier", [](const AppConfig& c) { return json(c.identifier); }));
  commands.push_back(
      answer("shell_version", [](const AppConfig&) { return json(VELMORA_SHELL_VERSION); }));
  commands.push_back(answer("bundle_type", [](const AppConfig& c) {
    return json(c.bundle_type.empty() ? std::string("unknown") : c.bundle_type);
  }));
  commands.push_back(
      answer("supports_multiple_windows", [](const AppConfig&) { return json(true); }));
  // Run events (ready, exit requested, exit) go to the program's callback
  // only; pages are not told of them.
  for (const char* name : {"register_listener", "remove_listener"})
    commands.push_back(refuse(name, "app listeners are not supported by this host"));
  return facility;
}

}  // namespace velmora::host
