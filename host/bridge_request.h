#pragma once

// Decisions about requests to the shell's own origins, made once for every
// host. The engine glue (bridge_gtk.cpp, bridge_win32.cpp, ...) only reads a
// request's facts out of its engine, asks these functions, and writes the
// answer they give back into the engine. Pure code, any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_config.h"
#include "host/commands.h"

namespace velmora::host {

inline constexpr std::string_view kRunKeyHeader = "Velmora-Run-Key";
inline constexpr std::string_view kCallHeader = "Velmora-Call";

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kBytesContentType = "application/octet-stream";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct HttpHeader {
  std::string name;
  std::string value;
};

// A complete answer to one request, as the engine glue sends it.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<HttpHeader> headers;
};

// What the engine says about one request to the bridge origin. A header the
// request does not carry is none; `origin` is the engine's own Origin header,
// never anything the page wrote.
struct BridgeRequest {
  std::string_view method;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> run_key;
  std::optional<std::string_view> call_id;
  // The URL's path as sent, still percent-encoded: "/plugin%3Alog%7Clog".
  std::string_view path;
  // The engine names one of the program's own web views as the sender.
  bool from_program_webview = false;
};

// A request that may go on: who calls and which command it names.
struct ScreenedCall {
  std::string origin;
  std::string command;
};

// The first look at a bridge request, before its body is read. A preflight
// gets its answer at once and runs nothing. Anything a page could send
// without script (a link, an image, a form), anything without the run's key,
// an opaque origin ("null": sandboxed frames, data: documents) and anything
// from a web view that is not the program's is refused, as is a command name
// that is not percent-encoded UTF-8.
[[nodiscard]] std::expected<ScreenedCall, HttpAnswer> screen_bridge_request(
    const BridgeRequest& request, std::string_view run_key);

// The bridge's own channel fetch, served by the host for the calling web view.
struct ChannelFetch {
  std::string origin;
  nlohmann::json args;
};
using BridgeAction = std::variant<Invocation, ChannelFetch>;

// What a screened call becomes. The permission check comes first, for the
// channel fetch too, so a caller the table refuses learns nothing about its
// arguments; then the body is read as JSON with the depth-limited reader.
[[nodiscard]] std::expected<BridgeAction, HttpAnswer> decide_bridge_call(
    ScreenedCall call, std::string_view window_label, std::string_view webview_label,
    std::string_view body, const PermissionCheck& check);

// The answer to a call: 200 with the command's JSON text as written, or with
// its bytes as they are (application/octet-stream; the body is the reply's
// own buffer, moved, never copied), or 400 with the plain error text. Every
// bridge answer carries `origin` back (the caller is always of another
// origin than the bridge) and is never cached.
[[nodiscard]] HttpAnswer answer_reply(CommandReply reply, std::string_view origin);
[[nodiscard]] HttpAnswer answer_error(int status, std::string text, std::string_view origin);

// The page API script with its placeholders filled in: the run's key, the
// bridge URL, the channel fetch key and the origins whose pages may use it
// (the asset origin first, then `page_origins`).
[[nodiscard]] std::string page_api_with(std::string_view script, std::string_view run_key,
                                        const std::vector<std::string>& page_origins);

// The path of `url` when it lies under `origin` ("http://velmora.localhost/a?x"
// under "http://velmora.localhost" is "/a"), without query or fragment; "/"
// for the bare origin. None for any other address.
[[nodiscard]] std::optional<std::string_view> path_under(std::string_view url,
                                                         std::string_view origin);

// The answer for an asset path: 200 with the content and its type, or 404
// with the table's "not found" text. Assets come from the table only.
[[nodiscard]] HttpAnswer answer_asset(const AssetResolver& assets, std::string_view path);

}  // namespace velmora::host
