/*
 * Starts the program, runs it and ends it. run() assembles the builder, makes the configuration on
 * a thread of its own, joins the two in build() and enters the event loop; a failure reported on
 * the way goes to fatal(). The bridge guard made in program_builder() is split among the set-up
 * step, the permission check and the page guard. The backend is started in the set-up step and
 * stopped on a close or exit request.
 */
#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/supervisor.h"
#include "bridge/own_commands.h"
#include "bridge/permission_check.h"
#include "host/app.h"
#include "logging/logger.h"
#include "logging/page_log.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "shell/config.h"
#include "update/build_facts.h"
#include "update/process_commands.h"
#include "update/updater_facility.h"

namespace velmora::shell {
namespace {

// The record is built off the main thread, whose stack is only 1 MiB on
// Windows, on a thread with room to spare.
constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

host::CommandReply page_log(const host::CommandContext&, const nlohmann::json& args) {
  auto logged = logging::page_log_command(args);
  if (!logged)
    return std::unexpected(logged.error());
  return host::json_text(*logged);
}

host::Facility log_facility() {
  host::Facility facility{.name = "log", .commands = {}, .init = {}};
  // The logger needs the identifier and product name, so it is installed from init, which receives
  // the configuration, and not while the builder is assembled.
  facility.init = [](const host::AppConfig& config, const nlohmann::json&) -> Result<void> {
    return logging::install_app_logger(config.identifier, config.product_name);
  };
  // Registered, but the grant table lets no page call it.
  facility.commands = {{"log", host::CommandMode::Sync, page_log}};
  return facility;
}

host::Facility process_facility(std::vector<std::string> arguments) {
  return host::Facility{.name = std::string(update::kProcessFacilityName),
                        .commands = update::process_commands(std::move(arguments)),
                        .init = {}};
}

// The backend's files are looked for beside the executable.
std::optional<std::filesystem::path> resource_dir() {
  if (auto self = platform::executable_path(); self.has_value())
    return self->parent_path();
  return std::nullopt;
}

}  // namespace

host::AppBuilder program_builder(std::vector<std::string> command_line) {
  std::vector<std::string> arguments;
  // An empty vector has no begin() + 1, so an empty command line leaves the list empty.
  if (!command_line.empty())
    arguments.assign(command_line.begin() + 1, command_line.end());

  bridge::BridgeGuard guard = bridge::make_bridge_guard(&backend::port_hold);
  host::AppBuilder builder;
  // process_facility() gets a copy of the arguments because the last call of this chain moves them
  // away. command_line can be moved, as its tail was copied above.
  builder.facility(log_facility())
      .facility(process_facility(arguments))
      .facility(update::updater_facility(std::move(command_line)))
      .setup([hold_settled = std::move(guard.hold_settled)](host::App&) -> Result<void> {
        // hold_settled() has to wait until this call has returned. An installed copy searches
        // without the development tree's script paths.
        backend::ensure_backend_running(resource_dir(), update::is_installed_copy()
                                                            ? backend::ScriptSearch::Installation
                                                            : backend::ScriptSearch::Development);
        hold_settled();
        return {};
      })
      .on_window_event([](host::App&, const host::WindowEvent& event) {
        if (event.kind == host::WindowEventKind::CloseRequested)
          backend::stop_backend();
      })
      .invoke_handler(bridge::own_commands())
      .permission_check(std::move(guard.check))
      .page_guard(std::move(guard.pages))
      .arguments(std::move(arguments));
  return builder;
}

// A close request may already have stopped the backend, so stop_backend() has to bear a second
// call.
void on_run_event(host::App&, const host::RunEvent& event) {
  if (event.kind == host::RunEventKind::ExitRequested)
    backend::stop_backend();
}

void run(std::span<char*> argv) {
  host::AppBuilder builder = program_builder(std::vector<std::string>(argv.begin(), argv.end()));

  // Holds a failure until the thread overwrites it. The thread writes through a reference, so
  // run_on_thread() must not return before the body has finished.
  Result<host::AppConfig> config = fail("the configuration was not built");
  // An exception must not leave the thread (that ends the process with
  // SIGABRT and no word): it becomes the record's failure, reported below.
  auto started = platform::run_on_thread(kConfigThreadStack, [&config] {
    try {
      config = build_config();
    } catch (const std::exception& error) {
      config = fail(std::string("the configuration could not be built: ") + error.what());
    } catch (...) {
      config = fail("the configuration could not be built: an unknown exception");
    }
  });
  // Checked before config, which would still hold its first message. The text says 8MiB, the value
  // of kConfigThreadStack, and has to change with it.
  if (!started.has_value()) {
    fatal("unable to create thread with 8MiB stack: " + started.error().message);
  }
  if (!config.has_value()) {
    fatal(config.error().message + "\nThe generated configuration failed during creation.");
  }

  auto app = builder.build(std::move(*config));
  if (!app.has_value())
    fatal("error while building the application: " + app.error().message);

  const int code = (*app)->run(on_run_event);
  // std::exit skips the destructors of locals, so the application is destroyed by hand once its
  // exit code is taken.
  app->reset();
  std::exit(code);
}

}  // namespace velmora::shell
