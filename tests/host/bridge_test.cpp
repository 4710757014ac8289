// The page command bridge in a real WebKitGTK window: who a call comes from
// is what the engine says, refused and malformed requests reach no handler,
// replies keep the command's JSON text, a file's bytes reach the page as the
// Array of invoke and the Uint8Array of readFile, channels deliver in order.

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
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
using testing::poll_script;
using testing::run_guarded;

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

std::string page_with(std::string_view script) {
  return "<html><body><script>" + std::string(script) + "</script></body></html>";
}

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

// Runs the app until the page has recorded `count` results (or the watchdog
// fires) and returns them.
nlohmann::json run_until_results(App& app, std::size_t count,
                                 std::function<void(App&)> on_ready = {}) {
  const std::string script =
      "window.results && Object.keys(window.results).length >= " + std::to_string(count) +
      " ? JSON.stringify(window.results) : ''";
  std::string results;
  const int code = run_guarded(app, [&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready)
      return;
    if (on_ready)
      on_ready(a);
    poll_script(
        a, "main", script, [](const std::string& r) { return r != "\"\""; },
        [&](const std::string& r) {
          results = r;
          a.request_exit(0);
        });
  });
  EXPECT_EQ(code, 0) << "the page recorded only: " << results;
  auto text = nlohmann::json::parse(results, nullptr, false);
  if (!text.is_string() || text.get<std::string>().empty())
    return nlohmann::json::object();
  return nlohmann::json::parse(text.get<std::string>());
}

AssetResolver serving(std::string html) {
  return [html = std::move(html)](std::string_view) -> Result<Asset> {
    return Asset{{html.begin(), html.end()}, "text/html"};
  };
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

// Files as pages read them, through the program's own command and permission
// check: the Array of invoke (what the JSON form gave) and the Uint8Array of
// readFile, each described by the page as its type, length and an FNV-1a
// hash of its values in order (the whole content too when it is short).
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t hash = 0x811c9dc5;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x01000193;
  }
  return hash;
}

std::string described(std::string_view kind, std::string_view bytes) {
  std::string text = fmt::format("{} {} {}", kind, bytes.size(), fnv1a(bytes));
  if (bytes.size() <= 8) {
    nlohmann::json values = nlohmann::json::array();
    for (const char byte : bytes) values.push_back(static_cast<unsigned char>(byte));
    text += " " + values.dump();
  }
  return text;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

struct FileCase {
  std::string name;
  std::string bytes;
};

std::vector<FileCase> file_cases() {
  std::string framed = random_bytes(70001, 7);
  framed.front() = '\xff';
  framed.back() = '\0';
  return {
      {"empty", ""},
      {"one byte", "\x2a"},
      {"0 127 255", std::string("\x00\x7f\xff", 3)},
      {"255 first, 0 last", framed},
      {"1000003 bytes", random_bytes(1000003, 11)},
      {"4 MB and 7 bytes", random_bytes(4 * 1024 * 1024 + 7, 13)},
  };
}

// A page that wraps fetch and the Response readers once it runs: the page API
// took its own references at injection, so neither the run key nor the
// replies pass through the wrappers.
constexpr const char* kReadScript = R"(
window.results = {};
const wrapped = [];
const ownFetch = window.fetch;
window.fetch = (...args) => { wrapped.push(String(args[0])); return ownFetch(...args); };
Response.prototype.arrayBuffer = () => Promise.reject("wrapped arrayBuffer");
Response.prototype.text = () => Promise.reject("wrapped text");
const fnv = (values) => {
  let hash = 0x811c9dc5;
  for (let i = 0; i < values.length; ++i) hash = Math.imul(hash ^ values[i], 0x01000193) >>> 0;
  return hash;
};
const shown = (kind, values) =>
  kind + " " + values.length + " " + fnv(values) +
  (values.length <= 8 ? " " + JSON.stringify(Array.prototype.slice.call(values)) : "");
const asArray = (value) => {
  if (!Array.isArray(value) || Object.getPrototypeOf(value) !== Array.prototype) return "not an Array";
  for (let i = 0; i < value.length; ++i)
    if (!Number.isInteger(value[i]) || value[i] < 0 || value[i] > 255) return "element " + i + ": " + value[i];
  return shown("Array", value);
};
const asBytes = (value) => {
  if (!(value instanceof Uint8Array)) return "not a Uint8Array";
  if (value.byteOffset !== 0 || value.buffer.byteLength !== value.length) return "a view of a larger buffer";
  return shown("Uint8Array", value);
};
const record = (name, promise, describe) => promise.then(
  (value) => { window.results[name] = "ok:" + describe(value); },
  (error) => { window.results[name] = "err:" + error; });
Promise.all(files.map(([name, filePath]) => Promise.all([
  record(name + " / invoke", velmora.invoke("read_local_dicom_file", { filePath }), asArray),
  record(name + " / readFile", velmora.readFile(filePath), asBytes),
]))).then(() => { window.results["wrapped"] = wrapped.join(" "); });
)";

std::string files_script(const std::vector<std::pair<std::string, std::string>>& files,
                         std::string_view body) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, path] : files) list.push_back({name, path});
  return "const files = " + list.dump() + ";\n" + std::string(body);
}

class BridgeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = std::filesystem::temp_directory_path() /
               fmt::format("velmora-bridge-files-{}", static_cast<long>(getpid()));
    std::filesystem::create_directories(m_folder);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = m_folder / (name + ".dcm");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return path.string();
  }

  // The program's own commands and permission check; `page_origin` is a
  // remote origin given the page API (as the workstation's is).
  static Result<std::unique_ptr<App>> program_app(AssetResolver assets,
                                                  std::string page_origin = {}) {
    PageGuard pages;
    if (!page_origin.empty())
      pages.page_origins.push_back(std::move(page_origin));
    return AppBuilder{}
        .invoke_handler(bridge::own_commands())
        .permission_check(bridge::make_bridge_guard().check)
        .page_guard(std::move(pages))
        .build(one_window_config(std::move(assets)));
  }

  std::filesystem::path m_folder;
};

TEST_F(BridgeFiles, InvokeGivesTheArrayAndReadFileTheBytesOfEachFile) {
  const auto cases = file_cases();
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& c : cases) files.emplace_back(c.name, write(c.name, c.bytes));
  const std::string missing = (m_folder / "no such folder" / "x.dcm").string();
  files.emplace_back("missing", missing);

  auto app = program_app(serving(page_with(files_script(files, kReadScript))));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(**app, 2 * files.size() + 1);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.value(c.name + " / invoke", ""), "ok:" + described("Array", c.bytes));
    EXPECT_EQ(got.value(c.name + " / readFile", ""), "ok:" + described("Uint8Array", c.bytes));
  }
  EXPECT_EQ(got.value("missing / invoke", ""), "err:File does not exist: " + missing);
  EXPECT_EQ(got.value("missing / readFile", ""), "err:File does not exist: " + missing);
  EXPECT_EQ(got.value("wrapped", "not recorded"), "");
}

// A remote page without the grant is refused both ways, with the same text,
// and reads nothing.
TEST_F(BridgeFiles, RemotePageIsRefusedBothWaysAlike) {
  const std::string path = write("remote", "\x01\x02\x03");
  httplib::Server server;
  server.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_with(files_script({{"remote", path}}, R"(
window.results = {};
const record = (name, promise) => promise.then(
  (value) => { window.results[name] = "ok:" + value.length; },
  (error) => { window.results[name] = "err:" + error; });
record("invoke", velmora.invoke("read_local_dicom_file", { filePath: files[0][1] }));
record("readFile", velmora.readFile(files[0][1]));
)")),
                    "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving_thread([&] { server.listen_after_bind(); });

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto app = program_app(serving("<html><body>start</body></html>"), origin);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(
      **app, 2, [&](App& a) { ASSERT_TRUE(a.navigate("main", origin + "/page").has_value()); });
  server.stop();
  serving_thread.join();

  EXPECT_EQ(got.value("invoke", ""), "err:Command read_local_dicom_file not allowed by ACL");
  EXPECT_EQ(got.value("readFile", ""), got.value("invoke", "-"));
}

}  // namespace
}  // namespace velmora::host
