#include "host/bridge_request.h"

#include "host/asset_origin.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kPage = "http://localhost:3780";

std::optional<std::string> header_of(const HttpAnswer& answer, std::string_view name) {
  for (const auto& header : answer.headers) {
    if (header.name == name)
      return header.value;
  }
  return std::nullopt;
}

BridgeRequest page_call(std::string_view path) {
  return BridgeRequest{"POST", kPage, kKey, "7", path, true};
}

TEST(BridgeRequestTest, ScreeningRefusesWhatThePageApiDoesNotSend) {
  struct Case {
    const char* name;
    BridgeRequest request;
    int status;
    const char* text;
    bool echoes_origin;
  };
  const Case cases[] = {
      {"GET from an image",
       {"GET", kPage, kKey, "7", "/get_system_specs", true},
       403,
       "the command bridge takes only POST requests with an origin",
       false},
      {"form POST without an origin",
       {"POST", std::nullopt, kKey, "7", "/x", true},
       403,
       "the command bridge takes only POST requests with an origin",
       false},
      {"opaque origin",
       {"POST", "null", kKey, "7", "/x", true},
       403,
       "the command bridge takes only POST requests with an origin",
       false},
      {"empty origin",
       {"POST", "", kKey, "7", "/x", true},
       403,
       "the command bridge takes only POST requests with an origin",
       false},
      {"preflight without an origin",
       {"OPTIONS", std::nullopt, std::nullopt, std::nullopt, "/x", true},
       403,
       "the command bridge takes only POST requests with an origin",
       false},
      {"no run key",
       {"POST", kPage, std::nullopt, "7", "/x", true},
       403,
       "the request does not come from the page bridge",
       true},
      {"wrong run key",
       {"POST", kPage, "0123456789abcdeF", "7", "/x", true},
       403,
       "the request does not come from the page bridge",
       true},
      {"no call header",
       {"POST", kPage, kKey, std::nullopt, "/x", true},
       403,
       "the request does not come from the page bridge",
       true},
      {"empty call header",
       {"POST", kPage, kKey, "", "/x", true},
       403,
       "the request does not come from the page bridge",
       true},
      {"unknown web view",
       {"POST", kPage, kKey, "7", "/x", false},
       403,
       "the request comes from no window of this program",
       true},
      {"worker of a program window",
       {"POST", kPage, kKey, "7", "/x", true, false},
       403,
       "the request comes from a worker, not a document",
       true},
      {"broken escape", page_call("/plugin%3"), 400, "the command name is not valid UTF-8", true},
      {"escape that is no hex", page_call("/a%zzb"), 400, "the command name is not valid UTF-8",
       true},
      {"encoded NUL", page_call("/get_system_specs%00.x"), 400,
       "the command name is not valid UTF-8", true},
      {"not UTF-8", page_call("/plugin%3Alog%7C%FF"), 400, "the command name is not valid UTF-8",
       true},
      {"UTF-16 surrogate as UTF-8", page_call("/%ED%A0%80"), 400,
       "the command name is not valid UTF-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screened = screen_bridge_request(c.request, kKey);
    ASSERT_FALSE(screened.has_value());
    EXPECT_EQ(screened.error().status, c.status);
    EXPECT_EQ(screened.error().body, c.text);
    EXPECT_EQ(screened.error().content_type, kTextContentType);
    EXPECT_EQ(header_of(screened.error(), "Access-Control-Allow-Origin"),
              c.echoes_origin ? std::optional<std::string>(kPage) : std::nullopt);
    EXPECT_EQ(header_of(screened.error(), "Cache-Control"), "no-store");
  }
}

TEST(BridgeRequestTest, AnEmptyRunKeyNeverMatches) {
  EXPECT_FALSE(screen_bridge_request({"POST", kPage, "", "7", "/x", true}, "").has_value());
}

TEST(BridgeRequestTest, PreflightIsAnsweredWithoutACommand) {
  auto screened =
      screen_bridge_request({"OPTIONS", kPage, std::nullopt, std::nullopt, "/x", true}, kKey);
  ASSERT_FALSE(screened.has_value());
  const HttpAnswer& answer = screened.error();
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(header_of(answer, "Access-Control-Allow-Origin"), std::string(kPage));
  EXPECT_EQ(header_of(answer, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(header_of(answer, "Access-Control-Allow-Headers"),
            "Content-Type, Velmora-Run-Key, Velmora-Call");
}

TEST(BridgeRequestTest, CommandNameIsTheDecodedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/get_system_specs", "get_system_specs"},
      {"/plugin%3Aupdater%7Ccheck", "plugin:updater|check"},
      {"/plugin:updater|check", "plugin:updater|check"},
      {"//read_local_dicom_file", "read_local_dicom_file"},
      {"/get_system_specs?x=1#y", "get_system_specs"},
      {"/%C3%A9tude", "\xC3\xA9tude"},
      {"/", ""},
  };
  for (const auto& [path, command] : cases) {
    auto screened = screen_bridge_request(page_call(path), kKey);
    ASSERT_TRUE(screened.has_value()) << path;
    EXPECT_EQ(screened->command, command);
    EXPECT_EQ(screened->origin, kPage);
  }
}

struct RecordingCheck {
  std::vector<Invocation> asked;
  Permission answer = Permission::Granted;
  PermissionCheck check() {
    return [this](const Invocation& call) {
      asked.push_back(call);
      return answer;
    };
  }
};

// The engine glue's order: the check, and only for an admitted call the
// body, as one piece.
std::expected<BridgeAction, HttpAnswer> decide(ScreenedCall call, std::string_view window,
                                               std::string_view webview, std::string_view body,
                                               const PermissionCheck& check) {
  auto admitted = admit_bridge_call(std::move(call), window, webview, check);
  if (!admitted.has_value())
    return std::unexpected(std::move(admitted.error()));
  CommandBody read;
  read.add(body);
  return read_bridge_args(std::move(*admitted), read);
}

// What JSON.stringify writes for a string that is not Unicode text (a lone
// surrogate) is answered in the bridge's own words, naming the member.
TEST(BridgeRequestTest, ALoneSurrogateIsRefusedWithTheBridgesOwnText) {
  const std::string start = "invalid args `filePath` for command `read_local_dicom_file`: ";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"filePath":"/tmp/a\ud800.dcm"})",
       start + "invalid value: string with the lone surrogate `\\ud800`, expected Unicode text"},
      {R"({"other":1,"filePath":"\uDC80"})",
       start + "invalid value: string with the lone surrogate `\\uDC80`, expected Unicode text"},
      {R"({"filePath":{"text":"\udfff"}})",
       start + "invalid value: string with the lone surrogate `\\udfff`, expected Unicode text"},
      // Outside any member: still the bridge's words.
      {R"(["\ud800"])",
       "invalid arguments for command `read_local_dicom_file`: invalid value: "
       "string with the lone surrogate `\\ud800`, expected Unicode text"},
      {R"({"filePath":"\ud800\u0041"})",
       start + "invalid value: string with the lone surrogate `\\ud800`, expected Unicode text"},
      // A pair is text.
      {R"({"filePath":"\ud83d\ude00"})", ""},
  };
  for (const auto& [body, text] : cases) {
    RecordingCheck check{{}, Permission::Granted};
    auto action =
        decide({std::string(kPage), "read_local_dicom_file"}, "main", "main", body, check.check());
    if (text.empty()) {
      EXPECT_TRUE(action.has_value()) << body;
      continue;
    }
    ASSERT_FALSE(action.has_value()) << body;
    EXPECT_EQ(action.error().status, 400);
    EXPECT_EQ(action.error().body, text) << body;
  }
}

TEST(BridgeRequestTest, PermissionComesBeforeTheArguments) {
  const std::string too_deep(200, '[');
  struct Case {
    const char* name;
    Permission permission;
    const char* body;
    int status;  // 0: goes on to the handler
    const char* text;
  };
  const Case cases[] = {
      {"refused, arguments fine", Permission::Refused, R"({"a":1})", 400,
       "Command plugin:log|log not allowed by ACL"},
      {"refused, arguments broken", Permission::Refused, "{", 400,
       "Command plugin:log|log not allowed by ACL"},
      {"refused, arguments too deep", Permission::Refused, too_deep.c_str(), 400,
       "Command plugin:log|log not allowed by ACL"},
      {"granted, arguments broken", Permission::Granted, "{", 400,
       "invalid arguments for command `plugin:log|log`: "},
      {"granted, arguments fine", Permission::Granted, R"({"level":3})", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCheck check{{}, c.permission};
    auto action =
        decide({std::string(kPage), "plugin:log|log"}, "main", "main-view", c.body, check.check());
    ASSERT_EQ(check.asked.size(), 1u);
    EXPECT_EQ(check.asked[0].key, "plugin:log|log");
    EXPECT_EQ(check.asked[0].origin, kPage);
    EXPECT_EQ(check.asked[0].window_label, "main");
    EXPECT_EQ(check.asked[0].webview_label, "main-view");
    if (c.status == 0) {
      ASSERT_TRUE(action.has_value());
      const auto& call = std::get<Invocation>(*action);
      EXPECT_EQ(call.args, nlohmann::json::parse(c.body));
      EXPECT_EQ(call.origin, kPage);
      continue;
    }
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error().status, c.status);
    EXPECT_TRUE(action.error().body.starts_with(c.text)) << action.error().body;
    EXPECT_EQ(header_of(action.error(), "Access-Control-Allow-Origin"), std::string(kPage));
  }
}

TEST(BridgeRequestTest, NoCheckMeansRefused) {
  auto action = admit_bridge_call({std::string(kPage), "get_system_specs"}, "main", "main",
                                  PermissionCheck{});
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error().body, "Command get_system_specs not allowed by ACL");
}

// The channel fetch is the transport's, but only a caller the check lets
// call something may hold channels: it is asked like any call.
TEST(BridgeRequestTest, ChannelFetchIsServedOnlyToCallersTheCheckAdmits) {
  RecordingCheck refusing{{}, Permission::Refused};
  auto refused = decide({std::string(kPage), std::string(kChannelFetchKey)}, "main", "main",
                        R"({"id":42})", refusing.check());
  ASSERT_EQ(refusing.asked.size(), 1u);
  EXPECT_EQ(refusing.asked[0].key, kChannelFetchKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().body, refusal_text(kChannelFetchKey));

  RecordingCheck granting{{}, Permission::Granted};
  auto action = decide({std::string(kPage), std::string(kChannelFetchKey)}, "main", "main",
                       R"({"id":42})", granting.check());
  ASSERT_TRUE(action.has_value());
  const auto& fetch = std::get<ChannelFetch>(*action);
  EXPECT_EQ(fetch.origin, kPage);
  EXPECT_EQ(fetch.args, nlohmann::json::parse(R"({"id":42})"));
}

// A body is kept up to the bound and no further: the piece that takes it
// past the bound says so, and so does every piece after it.
TEST(BridgeRequestTest, CommandBodyIsBoundedAndALargerOneRefusedWithItsText) {
  const std::size_t bound = kMaxCommandBodyBytes;
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::size_t pieces_taken;  // before add() first says no
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"exactly the bound at once", {bound}, 1},
      {"exactly the bound in pieces", {bound - 10, 10}, 2},
      {"one byte over at once", {bound + 1}, 0},
      {"one byte over in pieces", {bound - 10, 10, 1, 5}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBody body;
    std::size_t taken = 0;
    bool refusing = false;
    for (const std::size_t size : c.pieces) {
      const bool added = body.add(std::string(size, ' '));
      if (!added)
        refusing = true;
      else if (!refusing)
        ++taken;
      EXPECT_FALSE(refusing && added) << "a piece after the refusal was taken";
    }
    EXPECT_EQ(taken, c.pieces_taken);
    EXPECT_EQ(body.too_large(), taken < c.pieces.size());
    EXPECT_LE(body.text().size(), bound);

    auto action = read_bridge_args(
        Invocation{"main", "main", std::string(kPage), "read_local_dicom_file", {}}, body);
    if (!body.too_large()) {
      // Blanks are no JSON: the body went on to the reader.
      ASSERT_FALSE(action.has_value());
      EXPECT_EQ(action.error().status, 400);
      continue;
    }
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error().status, 413);
    EXPECT_EQ(action.error().body,
              "invalid arguments for command `read_local_dicom_file`: larger than 16 MiB, the most "
              "a command call may send");
    EXPECT_EQ(header_of(action.error(), "Access-Control-Allow-Origin"), std::string(kPage));
  }
}

TEST(BridgeRequestTest, RepliesCarryTheTextAsWrittenAndTheCallersOrigin) {
  // Key order and spacing of the command's own text survive: never parsed again.
  const HttpAnswer ok = answer_reply(JsonText{R"({"b":1,"a":[0,255]})"}, kPage);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, kJsonContentType);
  EXPECT_EQ(ok.body, R"({"b":1,"a":[0,255]})");
  EXPECT_EQ(header_of(ok, "Access-Control-Allow-Origin"), std::string(kPage));
  EXPECT_EQ(header_of(ok, "Cache-Control"), "no-store");

  const HttpAnswer failed = answer_reply(std::unexpected("File does not exist: x"), kPage);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.content_type, kTextContentType);
  EXPECT_EQ(failed.body, "File does not exist: x");
  EXPECT_EQ(header_of(failed, "Access-Control-Allow-Origin"), std::string(kPage));
}

TEST(BridgeRequestTest, BytesRepliesTravelAsTheBytesThemselves) {
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 9));
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view origin;
  };
  const Case cases[] = {
      {"empty file", "", kPage},
      {"NUL, 127 and 255", std::string("\x00\x7f\xff", 3), kPage},
      // Bytes that read as JSON are still bytes, never taken for the command's text.
      {"bytes that look like JSON", "[0,127,255]", "velmora://localhost"},
      {"a megabyte", large, "velmora://localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.bytes;
    const char* const data = buffer.data();
    const HttpAnswer answer = answer_reply(ReplyBytes{std::move(buffer)}, c.origin);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/octet-stream");
    EXPECT_EQ(answer.body, c.bytes);
    // The file's buffer itself goes on to the engine; a copy would double a
    // large file's cost. (Short texts live inside the string and must move.)
    if (c.bytes.size() > sizeof(std::string)) {
      EXPECT_EQ(answer.body.data(), data);
    }
    EXPECT_EQ(header_of(answer, "Access-Control-Allow-Origin"), std::string(c.origin));
    EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store");
    EXPECT_EQ(answer.headers.size(), 2u);
  }
  // A command's JSON text that happens to be an array of bytes stays JSON.
  EXPECT_EQ(answer_reply(JsonText{"[0,127,255]"}, kPage).content_type, kJsonContentType);
}

TEST(BridgeRequestTest, PathUnderAnOrigin) {
  constexpr std::string_view origin = "http://velmora.localhost";
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"http://velmora.localhost/index.html", "/index.html"},
      {"http://velmora.localhost/a/b/?x=1", "/a/b/"},
      {"http://velmora.localhost/a%20b#top", "/a%20b"},
      {"http://velmora.localhost", "/"},
      {"http://velmora.localhost?x", "/"},
      {"http://velmora.localhost.evil.example/index.html", std::nullopt},
      {"http://velmora.localhost:8080/index.html", std::nullopt},
      {"http://velmora.localhostx/", std::nullopt},
      {"https://velmora.localhost/index.html", std::nullopt},
      {"http://localhost:3780/desktop", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(path_under(url, origin), path) << url;
}

// Drops reach these documents only.
TEST(BridgeRequestTest, OwnDocumentsAreTheAssetOriginsAndThePageOrigins) {
  const std::vector<std::string> page_origins = {"http://localhost:3780", "http://127.0.0.1:3780"};
  const std::pair<std::string, bool> cases[] = {
      {std::string(kAssetOrigin) + "/index.html", true},
      {"http://localhost:3780/desktop", true},
      {"http://127.0.0.1:3780/desktop?study=1#top", true},
      {"http://127.0.0.1:3781/desktop", false},
      {"http://127.0.0.1:37800/desktop", false},
      {"http://localhost:3780@evil.example/desktop", false},
      {"https://localhost:3780/desktop", false},
      {"https://example.org/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, own] : cases) EXPECT_EQ(is_own_document(url, page_origins), own) << url;
  EXPECT_FALSE(is_own_document("http://localhost:3780/desktop", {}));
}

TEST(BridgeRequestTest, AssetsComeFromTheTableOnly) {
  const std::map<std::string, std::string, std::less<>> table{{"/index.html", "<p>start</p>"}};
  const AssetResolver assets = [&table](std::string_view path) -> Result<Asset> {
    const auto it = table.find(path);
    if (it == table.end())
      return fail("asset not found: " + std::string(path));
    return Asset{{it->second.begin(), it->second.end()}, "text/html"};
  };
  const HttpAnswer found = answer_asset(assets, "/index.html");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "text/html");
  EXPECT_EQ(found.body, "<p>start</p>");

  const HttpAnswer missing = answer_asset(assets, "/etc/passwd");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "asset not found: /etc/passwd");

  EXPECT_EQ(answer_asset(AssetResolver{}, "/index.html").status, 404);
}

}  // namespace
}  // namespace velmora::host

namespace velmora::host {
namespace {

TEST(PageApiScriptTest, PlaceholdersAreFilledWithTheRunsValues) {
  const std::string script =
      "k=@VELMORA_RUN_KEY@;u=@VELMORA_BRIDGE_URL@;c=@VELMORA_CHANNEL_FETCH_KEY@;"
      "o=@VELMORA_PAGE_ORIGINS@";
  EXPECT_EQ(page_api_with(script, "abc", {"http://localhost:3780", "http://127.0.0.1:3780"}),
            "k=abc;u=" + std::string(kBridgeOrigin) + "/;c=" + std::string(kChannelFetchKey) +
                ";o=" + std::string(kAssetOrigin) + " http://localhost:3780 http://127.0.0.1:3780");
  // Without page origins only the shell's own pages get the API.
  EXPECT_TRUE(page_api_with(script, "abc", {}).ends_with(";o=" + std::string(kAssetOrigin)));
}

}  // namespace
}  // namespace velmora::host
