/*
 * Decides what becomes of a request to the command bridge and builds the complete HTTP answers,
 * without touching any engine type. A call goes through screen_bridge_request, admit_bridge_call
 * and read_bridge_args in that order; each returns either what the next step needs or a finished
 * refusal to send. CommandBody collects the body between the last two, so a caller can leave the
 * body of a refused call unread. The remaining functions turn results into answers, fill in the
 * page script, match addresses against origins and look up assets. No state is kept between calls.
 */
#include "host/bridge_request.h"

#include <fmt/format.h>

#include "host/asset_origin.h"
#include "host/command_args.h"
#include "host/json_input.h"
#include "host/url_text.h"

namespace velmora::host {
namespace {

// An empty origin leaves out the allow header, so script on another origin cannot read that
// answer.
std::vector<HttpHeader> bridge_headers(std::string_view origin) {
  std::vector<HttpHeader> headers;
  if (!origin.empty())
    headers.push_back({"Access-Control-Allow-Origin", std::string(origin)});
  headers.push_back({"Cache-Control", "no-store"});
  return headers;
}

// Strict percent-decoding: a broken escape or an encoded NUL is no name.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: in "a%4" the escape starts at 1 and 1 + 2 reaches the size 3,
    // so the text is refused.
    if (i + 2 >= text.size())
      return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0))
      return std::nullopt;
    // "%3A" gives 3 * 16 + 10 = 58, a colon. The loop's own increment steps over the percent sign,
    // the extra 2 over the digits.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

HttpAnswer preflight_answer(std::string_view origin) {
  HttpAnswer answer{204, "", "", bridge_headers(origin)};
  answer.headers.push_back({"Access-Control-Allow-Methods", "POST"});
  answer.headers.push_back({"Access-Control-Allow-Headers",
                            fmt::format("Content-Type, {}, {}", kRunKeyHeader, kCallHeader)});
  // Seconds: an engine may reuse this preflight answer for up to ten minutes.
  answer.headers.push_back({"Access-Control-Max-Age", "600"});
  return answer;
}

}  // namespace

std::expected<ScreenedCall, HttpAnswer> screen_bridge_request(const BridgeRequest& request,
                                                              std::string_view run_key) {
  const bool has_origin =
      request.origin.has_value() && !request.origin->empty() && *request.origin != "null";
  // An engine that sends preflights sends them before a page's call. They
  // carry no key and run nothing: the answer only says what the call may be.
  if (request.method == "OPTIONS" && has_origin)
    return std::unexpected(preflight_answer(*request.origin));
  // Nothing below may run for a request a page could make without script:
  // only POSTs with an engine-set Origin go on.
  if (request.method != "POST" || !has_origin) {
    // Passes no origin, as there may be none to name; the refusals further down pass it, so the
    // calling page can read why.
    return std::unexpected(
        answer_error(403, "the command bridge takes only POST requests with an origin", ""));
  }
  const std::string_view origin = *request.origin;
  // An empty run_key refuses everything, so a missing key on the host's side can never match an
  // empty header.
  if (!request.run_key || *request.run_key != run_key || run_key.empty() || !request.call_id ||
      request.call_id->empty()) {
    return std::unexpected(
        answer_error(403, "the request does not come from the page bridge", origin));
  }
  if (!request.from_program_webview) {
    return std::unexpected(
        answer_error(403, "the request comes from no window of this program", origin));
  }
  if (!request.from_document) {
    return std::unexpected(
        answer_error(403, "the request comes from a worker, not a document", origin));
  }
  std::string_view path = request.path;
  // Without a query or fragment find_first_of gives npos, and substr then keeps the whole path.
  // The cut comes before decoding, so an encoded "%3F" stays part of the name.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto command = percent_decoded(path);
  // Decoding can produce any byte but NUL, so "%FF" passes percent_decoded and is stopped here.
  if (!command || !valid_utf8(*command))
    return std::unexpected(answer_error(400, "the command name is not valid UTF-8", origin));
  // Copies the origin out of the request, whose fields are only views into memory the caller
  // holds.
  return ScreenedCall{std::string(origin), std::move(*command)};
}

std::expected<Invocation, HttpAnswer> admit_bridge_call(ScreenedCall call,
                                                        std::string_view window_label,
                                                        std::string_view webview_label,
                                                        const PermissionCheck& check) {
  Invocation invocation{std::string(window_label), std::string(webview_label), call.origin,
                        std::move(call.command), nlohmann::json::object()};
  // The channel fetch too: only a caller the check lets call something may
  // hold channels at all.
  const bool granted = check && check(invocation) == Permission::Granted;
  // An unset check counts as a refusal, so nothing is admitted without one.
  if (!granted)
    return std::unexpected(answer_error(400, refusal_text(invocation.key), invocation.origin));
  return invocation;
}

bool CommandBody::add(std::string_view piece) {
  // Compares with the room left rather than adding sizes, which cannot wrap because m_text never
  // exceeds the bound. With 15 MiB held, a 1 MiB piece still fits exactly; one more byte is then
  // too many.
  if (m_too_large || piece.size() > kMaxCommandBodyBytes - m_text.size()) {
    m_too_large = true;
    // Frees what was gathered. The text is empty from here on and the flag stays set, so
    // too_large() has to be asked before text() is parsed.
    m_text.clear();
    m_text.shrink_to_fit();
    return false;
  }
  m_text.append(piece);
  return true;
}

std::expected<BridgeAction, HttpAnswer> read_bridge_args(Invocation call, const CommandBody& body) {
  if (body.too_large()) {
    return std::unexpected(answer_error(
        413,
        fmt::format("invalid arguments for command `{}`: larger than {} MiB, the most a command "
                    "call may send",
                    call.key, kMaxCommandBodyBytes >> 20),
        call.origin));
  }
  auto args = parse_json(body.text());
  if (!args.has_value()) {
    // The one failure a page's JSON.stringify can cause: a string that is
    // not Unicode text. Said in the bridge's own words, not the reader's.
    if (const auto lone = find_lone_surrogate(body.text())) {
      const std::string reason =
          fmt::format("invalid value: string with the lone surrogate `{}`, expected Unicode text",
                      lone->escape);
      // With a member known, the message names the argument at fault; otherwise it speaks of the
      // arguments as a whole.
      return std::unexpected(
          answer_error(400,
                       lone->member.empty()
                           ? fmt::format("invalid arguments for command `{}`: {}", call.key, reason)
                           : invalid_args_text(lone->member, call.key, reason),
                       call.origin));
    }
    return std::unexpected(answer_error(
        400, fmt::format("invalid arguments for command `{}`: {}", call.key, args.error().message),
        call.origin));
  }
  // The fetch leaves with its arguments parsed but unchecked; whoever serves it must check their
  // shape, as fetch_channel does for "id".
  if (call.key == kChannelFetchKey)
    return ChannelFetch{std::move(call.origin), std::move(*args)};
  call.args = std::move(*args);
  return call;
}

HttpAnswer answer_reply(CommandReply reply, std::string_view origin) {
  if (!reply.has_value())
    return answer_error(400, std::move(reply.error()), origin);
  if (auto* bytes = std::get_if<ReplyBytes>(&*reply)) {
    return HttpAnswer{200, std::string(kBytesContentType), std::move(bytes->bytes),
                      bridge_headers(origin)};
  }
  if (std::holds_alternative<ReplyFile>(*reply))
    return HttpAnswer{200, std::string(kDeliveredContentType), {}, bridge_headers(origin)};
  // std::get throws if another alternative is held, so bytes and files must be dealt with above.
  return HttpAnswer{200, std::string(kJsonContentType), std::move(std::get<JsonText>(*reply).text),
                    bridge_headers(origin)};
}

HttpAnswer answer_error(int status, std::string text, std::string_view origin) {
  return HttpAnswer{status, std::string(kTextContentType), std::move(text), bridge_headers(origin)};
}

std::string page_api_with(std::string_view script, std::string_view run_key,
                          const std::vector<std::string>& page_origins) {
  std::string origins(kAssetOrigin);
  for (const std::string& origin : page_origins) origins += " " + origin;
  std::string filled(script);
  // Fills only the first occurrence of a placeholder and leaves the script as it is when there is
  // none.
  const auto replace = [&filled](std::string_view placeholder, std::string_view value) {
    const std::size_t at = filled.find(placeholder);
    if (at != std::string::npos)
      filled.replace(at, placeholder.size(), value);
  };
  replace("@VELMORA_RUN_KEY@", run_key);
  replace("@VELMORA_BRIDGE_URL@", std::string(kBridgeOrigin) + "/");
  replace("@VELMORA_CHANNEL_FETCH_KEY@", kChannelFetchKey);
  replace("@VELMORA_PAGE_ORIGINS@", origins);
  return filled;
}

std::optional<std::string_view> path_under(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin))
    return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
    return std::nullopt;  // another host or port that merely starts alike
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty())
    return std::string_view("/");
  return rest;
}

bool is_own_document(std::string_view url, const std::vector<std::string>& page_origins) {
  if (path_under(url, kAssetOrigin))
    return true;
  for (const std::string& origin : page_origins) {
    if (path_under(url, origin))
      return true;
  }
  return false;
}

HttpAnswer answer_asset(const AssetResolver& assets, std::string_view path) {
  // An unset resolver takes the same 404 path as an asset that is not found.
  auto asset = assets ? assets(path) : Result<Asset>(fail("no assets"));
  if (!asset.has_value())
    return HttpAnswer{404, std::string(kTextContentType), asset.error().message, {}};
  return HttpAnswer{200,
                    std::move(asset->content_type),
                    std::string(asset->bytes.begin(), asset->bytes.end()),
                    {}};
}

}  // namespace velmora::host
