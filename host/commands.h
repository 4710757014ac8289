#pragma once

// Native commands as the shell dispatches them. A command is looked up by its
// key: "plugin:{facility}|{name}" for a facility's command, the bare name for
// one of the program's own (the command handler's).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/handle_table.h"
#include "platform/checked_file.h"

namespace velmora::host {

class App;
class ChannelHub;

// JSON text a command has written, sent to the page as it stands: replies keep
// their key order, and a large reply (a file's bytes) is never parsed again.
struct JsonText {
  std::string text;
};

// Writes `value` as compact JSON. Invalid UTF-8 is replaced, never thrown on.
template <class Json>
[[nodiscard]] JsonText json_text(const Json& value) {
  return JsonText{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}
[[nodiscard]] inline JsonText json_null() {
  return JsonText{"null"};
}

// Bytes a command hands back as they are, a file's content: they reach the
// page as the bytes themselves (application/octet-stream), never as JSON
// text. The buffer is moved along to the engine, never copied.
struct ReplyBytes {
  std::string bytes;
};

// A checked, open file whose bytes the host hands to the calling page itself,
// straight into the page's memory (the WebKitGTK web-process extension, a
// WebView2 shared buffer), or reads whole and answers as ReplyBytes where that
// way fails. Only when CommandContext::deliver_files says the host can.
struct ReplyFile {
  std::shared_ptr<platform::CheckedFile> file;
};

// What a command answers on success.
using ReplyBody = std::variant<JsonText, ReplyBytes, ReplyFile>;

// The reply's JSON text or bytes, or the plain error text the page receives.
using CommandReply = std::expected<ReplyBody, std::string>;

// Who is calling. `handles` is the calling web view's table and stays alive
// for as long as the context does, even if the web view goes away meanwhile.
struct CommandContext {
  App* app = nullptr;
  std::string window_label;
  std::string webview_label;
  std::string origin;  // e.g. "velmora://localhost" or "http://localhost:3780"
  std::shared_ptr<HandleTable> handles;
  // The calling web view's channels (see host/channel.h).
  std::shared_ptr<ChannelHub> channels;
  // The host can deliver a ReplyFile to this call's page.
  bool deliver_files = false;
  // Requested when the program ends: a long command gives up rather than
  // holding the exit back.
  std::stop_token stop;
};

enum class CommandMode {
  // Runs on the UI thread, inside the call.
  Sync,
  // Runs on a worker thread of the pool; may block (network, disk). It must
  // not touch GTK or WebKit; use post_to_ui for that.
  Async,
};

using CommandFn = std::function<CommandReply(const CommandContext&, const nlohmann::json& args)>;

// Where an Async command's calls wait for a worker. By default each command
// waits in a lane of its own, named by its key, and any free worker takes
// it. Commands that name the same lane wait in it together, in order; with
// `max_running` above 0, no more than that many of the lane's calls hold
// workers at once, so calls that may take minutes (network requests) wait
// their turn instead of taking every worker from the others.
struct WorkLane {
  std::string name;
  std::size_t max_running = 0;
};

struct Command {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  CommandFn run;
  WorkLane lane = {};
};

// One call as it reaches the dispatcher.
struct Invocation {
  std::string window_label;
  std::string webview_label;
  std::string origin;
  std::string key;
  nlohmann::json args = nlohmann::json::object();
  // The page asked for a file's bytes straight into its memory, and the host
  // can do that for it (CommandContext::deliver_files).
  bool deliver_files = false;
};

// The bridge's own command that hands a page the messages waiting on one of
// its channels. It belongs to the transport, so it is never looked up in the
// grant table; it serves only the web view and origin that made the channel.
inline constexpr std::string_view kChannelFetchKey = "plugin:channel|fetch";

// The program's answer to "may this call run?", asked before any handler
// sees it. Refused calls get refusal_text(key).
enum class Permission { Granted, Refused };

// "Command {key} not allowed by ACL", the key exactly as sent.
[[nodiscard]] inline std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}
using PermissionCheck = std::function<Permission(const Invocation& call)>;

// "plugin:{facility}|{command}".
[[nodiscard]] inline std::string facility_command_key(std::string_view facility,
                                                      std::string_view command) {
  return "plugin:" + std::string(facility) + "|" + std::string(command);
}

}  // namespace velmora::host
