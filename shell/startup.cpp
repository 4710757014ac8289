#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/supervisor.h"
#include "host/app.h"
#include "logging/logger.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "shell/config.h"
#include "update/settings.h"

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

host::Facility log_facility() {
  host::Facility facility{.name = "log", .commands = {}, .init = {}};
  facility.init = [](const host::AppConfig& config, const nlohmann::json&) -> Result<void> {
    return logging::install_app_logger(config.identifier, config.product_name);
  };
  return facility;
}

host::Facility process_facility() {
  return host::Facility{.name = "process", .commands = {}, .init = {}};
}

host::Facility updater_facility() {
  host::Facility facility{.name = "updater", .commands = {}, .init = {}};
  facility.init = [](const host::AppConfig&, const nlohmann::json& section) -> Result<void> {
    auto settings = update::read_update_settings(section);
    if (!settings.has_value())
      return fail(settings.error());
    return {};
  };
  return facility;
}

// The backend's files are looked for beside the executable.
std::optional<std::filesystem::path> resource_dir() {
  if (auto self = platform::executable_path(); self.has_value())
    return self->parent_path();
  return std::nullopt;
}

}  // namespace

void run(std::span<char*> argv) {
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) arguments.emplace_back(argv[i]);

  host::AppBuilder builder;
  builder.facility(log_facility())
      .facility(process_facility())
      .facility(updater_facility())
      .setup([](host::App&) -> Result<void> {
        backend::ensure_backend_running(resource_dir());
        return {};
      })
      .on_window_event([](host::App&, const host::WindowEvent& event) {
        if (event.kind == host::WindowEventKind::CloseRequested)
          backend::stop_backend();
      })
      // The program's own page commands join here with the command bridge.
      .arguments(std::move(arguments));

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
  if (!started.has_value()) {
    fatal("unable to create thread with 8MiB stack: " + started.error().message);
  }
  if (!config.has_value()) {
    fatal(config.error().message + "\nThe generated configuration failed during creation.");
  }

  auto app = builder.build(std::move(*config));
  if (!app.has_value())
    fatal("error while building the application: " + app.error().message);

  const int code = (*app)->run([](host::App&, const host::RunEvent& event) {
    if (event.kind == host::RunEventKind::ExitRequested)
      backend::stop_backend();
  });
  app->reset();
  std::exit(code);
}

}  // namespace velmora::shell
