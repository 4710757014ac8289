#include <fmt/format.h>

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
  return std::unexpected(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

std::expected<std::string, std::string> event_name(const json& args, std::string_view command) {
  const auto it = args.is_object() ? args.find("event") : args.end();
  if (!args.is_object() || it == args.end())
    return invalid("event", command, fmt::format("command {} missing required key event", command));
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    return invalid("event", command, "expected a non-empty event name");
  return it->get<std::string>();
}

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
            const auto id = args.find("eventId");
            if (id == args.end() || !id->is_number_unsigned())
              return invalid("eventId", "unlisten", "expected a listener id");
            auto listeners = state.page_listeners.find(ctx.webview_label);
            if (listeners != state.page_listeners.end()) {
              auto it = listeners->second.find(id->get<std::uint64_t>());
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
            const auto target = args.find("target");
            if (target == args.end() || !target->is_string())
              return invalid("target", "emit_to", "expected the label of a web view");
            emit_page_event(state, target->get_ref<const std::string&>(), *name, payload_of(args));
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
