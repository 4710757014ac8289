// The program's own assembly (facilities, own commands, permission check)
// with its compiled-in start page: what a page of the shell's own origin may
// call. A loopback release service stands in for the configured endpoints.

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "host/app.h"
#include "shell/config.h"
#include "shell/startup.h"
#include "tests/host/gui_fixture.h"

namespace velmora::shell {
namespace {

using host::testing::poll_script;
using host::testing::run_guarded;

// Starts six calls without waiting for one another and files each outcome under its name as "ok:"
// plus JSON or "err:" plus the error text. window.results is set first because the test also uses
// it as the mark that the calls have been started. A call added here must raise the count of 6
// that the test waits for.
constexpr const char* kCalls = R"(
window.results = {};
const record = (name, promise) => promise.then(
  (value) => { window.results[name] = "ok:" + JSON.stringify(value); },
  (error) => { window.results[name] = "err:" + error; });
record("specs", velmora.invoke("get_system_specs"));
record("log", velmora.invoke("plugin:log|log", {level: 3, message: "from the start page"}));
record("unknown", velmora.invoke("no_such_command"));
record("close", velmora.invoke("plugin:window|close"));
record("check", velmora.invoke("plugin:updater|check"));
record("exit as text", velmora.invoke("plugin:process|exit", {code: "3"}));
)";

TEST(StartPageBridge, TheStartPageReachesItsTableAndNothingElse) {
  httplib::Server releases;
  releases.Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"v9.9.9","notes":"n","platforms":{"linux-x86_64":)"
                    R"({"url":"https://example.invalid/p.zip","signature":"c2ln"}}})",
                    "application/json");
  });
  // Binding comes before the configuration is built because the endpoint below has to name the
  // port the system picked.
  const int port = releases.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { releases.listen_after_bind(); });

  auto config = build_config();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  config->windows.front().webview.incognito = true;
  auto& updater = config->plugins["updater"];
  updater["endpoints"] = {"http://127.0.0.1:" + std::to_string(port) + "/latest.json"};
  updater["dangerousInsecureTransportProtocol"] = true;

  // No backend: the start page stays up for the whole test.
  auto builder = program_builder({"velmora"});
  builder.setup([](host::App&) -> Result<void> { return {}; });
  auto app = builder.build(std::move(*config));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  std::string results;
  const int code = run_guarded(**app, [&](host::App& a, const host::RunEvent& event) {
    // The program's own handler sees each event before the test acts on it.
    on_run_event(a, event);
    if (event.kind != host::RunEventKind::Ready)
      return;
    // Until window.velmora exists the script yields 0 and is polled again. The first poll that
    // finds it runs the calls and yields 1; the check for window.results keeps a later poll from
    // starting them twice.
    poll_script(
        a, "main",
        std::string("window.velmora && !window.results ? (() => {") + kCalls +
            "; return 1; })() : (window.results ? 1 : 0)",
        [](const std::string& r) { return r == "1"; }, [](const std::string&) {});
    // Yields an empty string, which arrives as two quote characters, until all six calls have
    // settled.
    poll_script(
        a, "main",
        "window.results && Object.keys(window.results).length >= 6 ? "
        "JSON.stringify(window.results) : ''",
        [](const std::string& r) { return r != "\"\""; },
        [&](const std::string& r) {
          results = r;
          a.request_exit(0);
        });
  });
  // stop() makes listen_after_bind return, which lets the join finish.
  releases.stop();
  serving.join();
  ASSERT_EQ(code, 0) << results;

  // Parsed twice: the page turned the object into a string, and the script result encodes that
  // string as JSON again. The "" defaults below make a missing name fail its comparison instead of
  // throwing.
  const auto got = nlohmann::json::parse(nlohmann::json::parse(results).get<std::string>());
  const std::string specs = got.value("specs", "");
  // The number of cores depends on the machine, so only the text around it is compared.
  EXPECT_TRUE(specs.starts_with(R"(ok:{"cpu_cores":)") &&
              specs.ends_with(R"(,"os_name":"linux","arch":"x86_64","gpu_accelerated":true})"))
      << specs;
  // A command outside the page's permissions is refused by the ACL, while a name that does not
  // exist is reported as not found.
  EXPECT_EQ(got.value("log", ""), "err:Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(got.value("unknown", ""), "err:Command no_such_command not found");
  EXPECT_EQ(got.value("close", ""), "err:Command plugin:window|close not allowed by ACL");
  // The manifest's "v9.9.9" comes back without its v, and its absent publication date as null.
  EXPECT_TRUE(
      got.value("check", "")
          .starts_with(
              R"(ok:{"rid":1,"currentVersion":"1.0.0","version":"9.9.9","date":null,"body":"n",)"))
      << got.value("check", "");
  // The error concerns the argument, not the ACL, so the page may call exit; the text "3" is
  // refused before it can end the program.
  EXPECT_TRUE(
      got.value("exit as text", "").starts_with("err:invalid args `code` for command `exit`"))
      << got.value("exit as text", "");
}

}  // namespace
}  // namespace velmora::shell
