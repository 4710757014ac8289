#pragma once

// Decisions about requests to the shell's own origins, made once for every
// host. The engine glue (bridge_gtk.cpp, bridge_win32.cpp, ...) only reads a
// request's facts out of its engine, asks these functions, and writes the
// answer they give back into the engine. Pure code, any thread.

#include <cstddef>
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
// A read whose bytes went straight into the page's memory: the page API
// asks for that with this header ("page"), and the answer then carries
// only this type, the bytes having come beside it.
inline constexpr std::string_view kDeliverHeader = "Velmora-Deliver";
inline constexpr std::string_view kDeliveredContentType = "application/vnd.velmora.delivered";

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
  // A document sent it, not a worker: a worker's request carries no window
  // of its own, so the web view whose event fired says nothing about it.
  bool from_document = true;
};

// A request that may go on: who calls and which command it names.
struct ScreenedCall {
  std::string origin;
  std::string command;
};

// The first look at a bridge request, before its body is read. A preflight
// gets its answer at once and runs nothing. Anything a page could send
// without script (a link, an image, a form), anything without the run's key,
// an opaque origin ("null": sandboxed frames, data: documents), anything
// from a web view that is not the program's and anything a worker sent is
// refused, as is a command name
// that is not percent-encoded UTF-8.
[[nodiscard]] std::expected<ScreenedCall, HttpAnswer> screen_bridge_request(
    const BridgeRequest& request, std::string_view run_key);

// The bridge's own channel fetch, served by the host for the calling web view.
struct ChannelFetch {
  std::string origin;
  nlohmann::json args;
};
using BridgeAction = std::variant<Invocation, ChannelFetch>;

// The second look, still before the body is read: the permission check,
// from the caller's origin, its window and the command it names. It comes
// first for the channel fetch too, so a caller the table refuses learns
// nothing about its arguments and cannot make the program read a byte of
// them, however many it sends. The invocation's arguments are left empty.
[[nodiscard]] std::expected<Invocation, HttpAnswer> admit_bridge_call(
    ScreenedCall call, std::string_view window_label, std::string_view webview_label,
    const PermissionCheck& check);

// The most a command call's body may hold. Arguments are a path and a few
// options; 16 MiB leaves room for any a page has reason to send, and bounds
// what one call makes the UI thread read and parse.
inline constexpr std::size_t kMaxCommandBodyBytes = std::size_t{16} << 20;

// A call's body as the engine hands it over, piece by piece, kept only up to
// kMaxCommandBodyBytes.
class CommandBody {
 public:
  // Adds the next piece. False once the body is larger than the bound: the
  // rest need not be read, the call is refused.
  bool add(std::string_view piece);
  [[nodiscard]] bool too_large() const { return m_too_large; }
  [[nodiscard]] std::string_view text() const { return m_text; }

 private:
  std::string m_text;
  bool m_too_large = false;
};

// What an admitted call becomes once its body is read: the arguments parsed
// with the depth-limited JSON reader, or a refusal (413 for a body over the
// bound, 400 for one that is not JSON) with the text the page receives.
[[nodiscard]] std::expected<BridgeAction, HttpAnswer> read_bridge_args(Invocation call,
                                                                       const CommandBody& body);

// The answer to a call: 200 with the command's JSON text as written, or with
// its bytes as they are (application/octet-stream; the body is the reply's
// own buffer, moved, never copied), or 400 with the plain error text. A
// ReplyFile is answered as delivered (kDeliveredContentType, no body): the
// host gives it here only once the file's bytes are in the page. Every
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

// Whether the document at `url` is one of the program's own pages: under the
// asset origin or one of `page_origins`, the pages that get the page API.
// File drops reach only these (a dropped file's full path is the user's).
[[nodiscard]] bool is_own_document(std::string_view url,
                                   const std::vector<std::string>& page_origins);

// The answer for an asset path: 200 with the content and its type, or 404
// with the table's "not found" text. Assets come from the table only.
[[nodiscard]] HttpAnswer answer_asset(const AssetResolver& assets, std::string_view path);

}  // namespace velmora::host
