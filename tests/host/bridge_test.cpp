// The page command bridge in a real WebKitGTK window: who a call comes from
// is what the engine says, refused and malformed requests reach no handler,
// replies keep the command's JSON text, channels deliver in order. Files
// read by pages are page_files_test.cpp's.

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <webkit2/webkit2.h>

#include "bridge/own_commands.h"
#include "bridge/permission_check.h"
#include "host/app.h"
#include "host/channel.h"
#include "host/ui_thread.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

using testing::one_window_config;
using testing::page_with;
using testing::poll_script;
using testing::run_guarded;
using testing::run_until_results;
using testing::serving;

// Each case's outcome lands in window.results[name] as "ok:<json>" or
// "err:<text>"; the test polls for all of them.
constexpr const char* kCallsScript = R"(
window.results = {};
const record = (name, promise) => promise.then(
  (value) => { window.results[name] = "ok:" + JSON.stringify(value); },
  (error) => { window.results[name] = "err:" + error; });
const received = [];
const channel = new velmora.Channel((message) => received.push(message));
record("echo", velmora.invoke("echo", {n: 1, s: "x"}));
record("ordered", velmora.invoke("ordered"));
record("refused", velmora.invoke("plugin:log|log", {level: 3, message: "no"}));
record("missing", velmora.invoke("nope"));
record("stream", velmora.invoke("stream", {onEvent: channel}).then((v) =>
  new Promise((resolve) => {
    const wait = () => received.length >= 200 ? resolve(received.join(",")) : setTimeout(wait, 20);
    wait();
  })));
record("event", new Promise((resolve) => {
  velmora.event.listen("ping", (message) => resolve(message.payload))
    .then(() => velmora.event.emit("ping", {hello: "page"}));
}));
)";

struct Recorded {
  std::atomic<int> echo_runs{0};
  std::mutex mutex;
  std::vector<std::string> origins;
};

std::vector<Command> test_commands(Recorded& seen) {
  return {
      {"echo", CommandMode::Sync,
       [&seen](const CommandContext& ctx, const nlohmann::json& args) -> CommandReply {
         ++seen.echo_runs;
         {
           std::lock_guard lock(seen.mutex);
           seen.origins.push_back(ctx.origin);
         }
         return json_text(nlohmann::json{{"args", args}, {"origin", ctx.origin}});
       }},
      // Key order as written, not sorted.
      {"ordered", CommandMode::Sync,
       [](const CommandContext&, const nlohmann::json&) -> CommandReply {
         return JsonText{R"({"z":1,"a":2})"};
       }},
      {"stream", CommandMode::Async,
       [](const CommandContext& ctx, const nlohmann::json& args) -> CommandReply {
         auto channel = read_channel_arg(ctx, args, "onEvent", "stream");
         if (!channel)
           return std::unexpected(channel.error());
         for (int i = 0; i < 200; ++i) (*channel)->send(JsonText{std::to_string(i)});
         return json_null();
       }},
  };
}

// Grants everything but the log command, as the program's table does for a
// local page.
Permission test_permissions(const Invocation& call) {
  return call.key == "plugin:log|log" ? Permission::Refused : Permission::Granted;
}

std::string expected_stream() {
  std::string joined;
  for (int i = 0; i < 200; ++i) joined += (i ? "," : "") + std::to_string(i);
  return joined;
}

TEST(Bridge, LocalPageCallsAreAnsweredRefusedOrNotFound) {
  Recorded seen;
  auto app = AppBuilder{}
                 .invoke_handler(test_commands(seen))
                 .permission_check(test_permissions)
                 .build(one_window_config(serving(page_with(kCallsScript))));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const auto got = run_until_results(**app, 6);
  EXPECT_EQ(got.value("echo", ""), R"(ok:{"args":{"n":1,"s":"x"},"origin":"velmora://localhost"})");
  EXPECT_EQ(got.value("ordered", ""), R"(ok:{"z":1,"a":2})");
  EXPECT_EQ(got.value("refused", ""), "err:Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(got.value("missing", ""), "err:Command nope not found");
  EXPECT_EQ(got.value("stream", ""), "ok:\"" + expected_stream() + "\"");
  EXPECT_EQ(got.value("event", ""), R"(ok:{"hello":"page"})");
  EXPECT_EQ(seen.echo_runs.load(), 1);
}

// Requests a page can make without the page API, or from a frame with no
// origin of its own (which has no page API either), are turned away before
// the permission check.
constexpr const char* kForgedScript = R"js(
window.results = {};
const bridge = "velmora-bridge://localhost/echo";
const record = (name, promise) => promise.then(
  (value) => { window.results[name] = "ok:" + value; },
  (error) => { window.results[name] = "err:" + error; });
record("get", fetch(bridge).then((r) => r.status + " " + r.statusText));
record("no key", fetch(bridge, {method: "POST", body: "{}"}).then((r) => r.text().then((t) => r.status + " " + t)));
record("wrong key", fetch(bridge, {method: "POST", body: "{}",
  headers: {"Velmora-Run-Key": "0", "Velmora-Call": "1"}}).then((r) => r.status + ""));
document.body.insertAdjacentHTML("beforeend",
  '<img src="velmora-bridge://localhost/echo"><iframe src="velmora-bridge://localhost/echo"></iframe>' +
  '<form id=f method=post action="velmora-bridge://localhost/echo" target=sink></form><iframe name=sink></iframe>');
document.getElementById("f").submit();
const sandboxed = document.createElement("iframe");
sandboxed.setAttribute("sandbox", "allow-scripts");
sandboxed.srcdoc = "<script>fetch('" + bridge + "', {method: 'POST', body: '{}'})" +
  ".then((r) => 'ok:' + r.status, (e) => 'err:' + e).then((v) =>" +
  " parent.postMessage(typeof window.velmora + ' ' + v, '*'));</" + "script>";
window.addEventListener("message", (m) => { window.results["opaque origin"] = String(m.data); });
document.body.appendChild(sandboxed);
setTimeout(() => { window.results["settled"] = "yes"; }, 1500);
)js";

TEST(Bridge, RequestsWithoutOriginOrRunKeyReachNoHandler) {
  Recorded seen;
  auto app = AppBuilder{}
                 .invoke_handler(test_commands(seen))
                 .permission_check(test_permissions)
                 .build(one_window_config(serving(page_with(kForgedScript))));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const auto got = run_until_results(**app, 5);
  EXPECT_EQ(seen.echo_runs.load(), 0) << got.dump();
  EXPECT_TRUE(got.value("get", "").starts_with("ok:403") ||
              got.value("get", "").starts_with("err:"))
      << got.dump();
  EXPECT_EQ(got.value("no key", ""), "ok:403 the request does not come from the page bridge");
  EXPECT_EQ(got.value("wrong key", ""), "ok:403");
  // A frame with no origin of its own gets no page API, and what it sends
  // by hand is refused without an answer it may read.
  EXPECT_TRUE(got.value("opaque origin", "").starts_with("undefined err:")) << got.dump();
}

// A remote page: its origin is what the engine says, and it can read both
// answers and refusals because its origin is echoed back.
TEST(Bridge, RemotePageCallsCarryTheirOriginAndCanReadRefusals) {
  httplib::Server server;
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_with(R"(
window.results = {};
const record = (name, promise) => promise.then(
  (value) => { window.results[name] = "ok:" + JSON.stringify(value); },
  (error) => { window.results[name] = "err:" + error; });
record("echo", velmora.invoke("echo", {}));
record("refused", velmora.invoke("plugin:log|log", {level: 3, message: "no"}));
)"),
                    "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving_thread([&] { server.listen_after_bind(); });

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  Recorded seen;
  // Only the origins the program names get the page API.
  auto app = AppBuilder{}
                 .invoke_handler(test_commands(seen))
                 .permission_check(test_permissions)
                 .page_guard(PageGuard{
                     .page_origins = {origin}, .document_committed = {}, .connect_cleaner = {}})
                 .build(one_window_config(serving("<html><body>start</body></html>")));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(
      **app, 2, [&](App& a) { ASSERT_TRUE(a.navigate("main", origin + "/page").has_value()); });
  server.stop();
  serving_thread.join();

  EXPECT_EQ(got.value("echo", ""), R"(ok:{"args":{},"origin":")" + origin + R"("})");
  EXPECT_EQ(got.value("refused", ""), "err:Command plugin:log|log not allowed by ACL");
}

// A call's body is read only once the permission check has let it through,
// and no further than 16 MiB: a refused call gets its refusal however large
// its body, an admitted one over the bound a text that says so, and one of
// exactly 16 MiB reaches its command whole.
constexpr const char* kLargeBodiesScript = R"(
window.results = {};
const record = (name, promise) => promise.then(
  (value) => { window.results[name] = "ok:" + JSON.stringify(value); },
  (error) => { window.results[name] = "err:" + error; });
const bound = 16 * 1024 * 1024;
const text = (size) => "x".repeat(size - '{"s":""}'.length);
record("refused, 20 MB", velmora.invoke("plugin:log|log", {s: text(20000000)}));
record("granted, one byte over", velmora.invoke("length", {s: text(bound + 1)}));
record("granted, exactly 16 MiB", velmora.invoke("length", {s: text(bound)}));
)";

TEST(Bridge, CommandBodiesAreReadAfterTheCheckAndBoundedAt16MiB) {
  Recorded seen;
  std::atomic<int> length_runs{0};
  std::vector<Command> commands = test_commands(seen);
  commands.push_back(
      {"length", CommandMode::Sync,
       [&length_runs](const CommandContext&, const nlohmann::json& args) -> CommandReply {
         ++length_runs;
         return json_text(nlohmann::json(args.at("s").get_ref<const std::string&>().size()));
       }});
  auto app = AppBuilder{}
                 .invoke_handler(std::move(commands))
                 .permission_check(test_permissions)
                 .build(one_window_config(serving(page_with(kLargeBodiesScript))));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const auto got = run_until_results(**app, 3);
  EXPECT_EQ(got.value("refused, 20 MB", ""), "err:Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(got.value("granted, one byte over", ""),
            "err:invalid arguments for command `length`: larger than 16 MiB, the most a command "
            "call may send");
  EXPECT_EQ(got.value("granted, exactly 16 MiB", ""),
            "ok:" + std::to_string((std::size_t{16} << 20) - 8));
  EXPECT_EQ(length_runs.load(), 1);
}

}  // namespace
}  // namespace velmora::host
