// A small host program with the "process" facility, for the exit and restart
// tests. It prints what happened on standard output, one line each:
//   reply: {json} | reply error: {text}    the command's answer
//   exit requested                          the run-event callback saw the
//                                           exit request (where the program
//                                           stops its backend)
//   still running                           half a second after a refused call
//   [{target}][{LEVEL}] {message}           log records
//
//   process_probe call <command> <json args> [extra...]
//       one window; at the ready event the command is dispatched as a page
//       call. After an error reply the probe ends itself with 42.
//   process_probe unrun <command> <json args> [extra...]
//       the application is built but its loop never runs, so the request has
//       nowhere to go; the command is called directly. With
//       VELMORA_PROCESS_DELETE_SELF naming the probe's own file, that file is
//       deleted first.
// With VELMORA_PROCESS_MARK set and that file present, the probe is the
// restarted instance: it appends "second:" and its arguments, and ends with 0.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/app.h"
#include "host/ui_thread.h"
#include "logging/log.h"
#include "tests/host/gui_fixture.h"
#include "update/process_commands.h"

namespace {

using namespace velmora;

class StdoutLogger : public logging::Logger {
 public:
  void log(const logging::Record& record) override {
    std::printf("[%.*s][%.*s] %.*s\n", static_cast<int>(record.target.size()), record.target.data(),
                static_cast<int>(logging::level_name(record.level).size()),
                logging::level_name(record.level).data(), static_cast<int>(record.message.size()),
                record.message.data());
    std::fflush(stdout);
  }
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void print_reply(const host::CommandReply& reply) {
  say(reply.has_value() ? "reply: " + std::get<host::JsonText>(*reply).text
                        : "reply error: " + reply.error());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* mark = std::getenv("VELMORA_PROCESS_MARK"); mark && std::ifstream(mark).good()) {
    std::ofstream out(mark, std::ios::app);
    out << "second:";
    for (const std::string& arg : args) out << "[" << arg << "]";
    out << "\n";
    return 0;
  }
  if (args.size() < 3)
    return 2;
  if (const char* mark = std::getenv("VELMORA_PROCESS_MARK"))
    std::ofstream(mark) << "first\n";
  (void)logging::install(std::make_unique<StdoutLogger>(), logging::Level::Info);

  const std::string mode = args[0];
  const std::string command = args[1];
  const nlohmann::json call_args = nlohmann::json::parse(args[2]);
  std::vector<host::Command> commands = update::process_commands(args);

  host::AppConfig config = host::testing::one_window_config([](std::string_view) {
    const std::string page = "<!doctype html><title>process probe</title>";
    return velmora::Result<host::Asset>(
        host::Asset{std::vector<std::uint8_t>(page.begin(), page.end()), "text/html"});
  });
  config.identifier = "com.velmora.process-probe";
  auto app = host::AppBuilder{}
                 .facility(host::Facility{std::string(update::kProcessFacilityName), commands, {}})
                 .arguments(args)
                 .build(std::move(config));
  if (!app.has_value()) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 3;
  }
  host::App& a = **app;

  if (mode == "unrun") {
    // A restart must then fail to start the new instance.
    if (const char* self = std::getenv("VELMORA_PROCESS_DELETE_SELF"))
      std::remove(self);
    host::CommandContext context;
    context.app = &a;
    for (const host::Command& c : commands) {
      if (c.name == command)
        print_reply(c.run(context, call_args));
    }
    say("command returned");
    return 0;
  }

  return a.run([&](host::App& running, const host::RunEvent& event) {
    if (event.kind == host::RunEventKind::ExitRequested)
      say("exit requested");
    if (event.kind != host::RunEventKind::Ready)
      return;
    host::Invocation call{"main", "main", "velmora://localhost",
                          host::facility_command_key(update::kProcessFacilityName, command),
                          call_args};
    running.invoke(std::move(call), [&running](host::CommandReply reply) {
      print_reply(reply);
      if (reply.has_value())
        return;
      running.spawn([&running] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        host::post_to_ui([&running] {
          say("still running");
          (void)running.request_exit(42);
        });
      });
    });
  });
}
