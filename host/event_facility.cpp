/*
 * Lets pages subscribe to named events and delivers those events. listen stores an event name and
 * a channel in state.page_listeners under the calling web view's label and replies with the id
 * that unlisten needs later. emit and emit_to both end in emit_page_event, which walks that table
 * and sends one message per matching listener. The commands keep a reference to the App::State, so
 * it must outlive them.
 */
#include <fmt/format.h>

#include "host/command_args.h"

#include "host/bridge.h"
#include "host/channel.h"

// Page events: a page listens through a channel; native code and pages emit
// to the listeners of one web view or of all. The close request and file
// drops the window raises reach these listeners too.

namespace velmora::host {
namespace {

using nlohmann::json;

std::unexpected<std::string> invalid(std::string_view key, std::string_view command,
                                     std::string_view reason) {
  return std::unexpected(invalid_args_text(key, command, reason));
}

// Reads the name for all four commands; an empty one becomes an error, so no page can listen for
// or emit an event without a name.
std::expected<std::string, std::string> event_name(const json& args, std::string_view command) {
  auto name = CommandArgs(command, args).required_string("event");
  if (name.has_value() && name->empty())
    return invalid("event", command, "expected a non-empty event name");
  return name;
}

// A missing payload and an explicit null look the same to listeners: both arrive as null.
json payload_of(const json& args) {
  const auto it = args.find("payload");
  return it == args.end() ? json(nullptr) : *it;
}

Command listen(App::State& state) {
  return {"listen", CommandMode::Sync,
          [&state](const CommandContext& ctx, const json& args) -> CommandReply {
            auto name = event_name(args, "listen");
            if (!name)
              return std::unexpected(name.error());
            auto channel = read_channel_arg(ctx, args, "handler", "listen");
            if (!channel)
              return std::unexpected(channel.error());
            // The counter belongs to the whole state, so two web views do not get the same id. It
            // moves only after both arguments were read, so a failed listen uses up no id.
            const std::uint64_t id = state.next_listener_id++;
            state.page_listeners[ctx.webview_label][id] = {std::move(*name), std::move(*channel)};
            return JsonText{std::to_string(id)};
          }};
}

Command unlisten(App::State& state) {
  return {"unlisten", CommandMode::Sync,
          [&state](const CommandContext& ctx, const json& args) -> CommandReply {
            auto name = event_name(args, "unlisten");
            if (!name)
              return std::unexpected(name.error());
            auto id = CommandArgs("unlisten", args).optional_u64("eventId");
            if (!id)
              return std::unexpected(id.error());
            if (!id->has_value())
              return invalid("eventId", "unlisten",
                             "command unlisten missing required key eventId");
            // Only the caller's own listeners are searched, and id and name must both match: if id
            // 7 was registered for "saved", unlisten with 7 and "closed" removes nothing. The
            // reply is null either way, so a second unlisten is not an error.
            auto listeners = state.page_listeners.find(ctx.webview_label);
            if (listeners != state.page_listeners.end()) {
              auto it = listeners->second.find(**id);
              if (it != listeners->second.end() && it->second.event == *name)
                listeners->second.erase(it);
            }
            return json_null();
          }};
}

Command emit(App::State& state) {
  return {"emit", CommandMode::Sync,
          [&state](const CommandContext&, const json& args) -> CommandReply {
            auto name = event_name(args, "emit");
            if (!name)
              return std::unexpected(name.error());
            // nullopt selects every web view, the emitting page's own included.
            emit_page_event(state, std::nullopt, *name, payload_of(args));
            return json_null();
          }};
}

Command emit_to(App::State& state) {
  return {"emit_to", CommandMode::Sync,
          [&state](const CommandContext&, const json& args) -> CommandReply {
            auto name = event_name(args, "emit_to");
            if (!name)
              return std::unexpected(name.error());
            auto target = CommandArgs("emit_to", args).required_string("target");
            if (!target)
              return std::unexpected(target.error());
            // A label without listeners is no error: nothing is sent and the reply is still null.
            emit_page_event(state, *target, *name, payload_of(args));
            return json_null();
          }};
}

}  // namespace

Facility event_facility(App::State& state) {
  return {.name = "event",
          .commands = {listen(state), unlisten(state), emit(state), emit_to(state)},
          .init = {}};
}

void emit_page_event(App::State& state, std::optional<std::string_view> webview_label,
                     std::string_view event, const json& payload) {
  for (auto& [label, listeners] : state.page_listeners) {
    if (webview_label.has_value() && label != *webview_label)
      continue;
    for (const auto& [id, listener] : listeners) {
      if (listener.event != event)
        continue;
      // Built anew for each listener because it carries that listener's id; ordered_json keeps the
      // keys in the order written here.
      nlohmann::ordered_json message = {{"event", event}, {"id", id}, {"payload", payload}};
      listener.channel->send(json_text(message));
    }
  }
}

void forget_page_listeners(App::State& state, std::string_view webview_label) {
  if (auto it = state.page_listeners.find(webview_label); it != state.page_listeners.end())
    state.page_listeners.erase(it);
}

}  // namespace velmora::host
