#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"
#include "platform/thread.h"
#include "shell/config.h"

#if __has_include("logging/logger.h")
#include "logging/logger.h"
#define VELMORA_HAVE_APP_LOGGER 1
#endif
#if __has_include("update/settings.h")
#include "update/settings.h"
#define VELMORA_HAVE_UPDATE_SETTINGS 1
#endif
#if __has_include("backend/supervisor.h")
#include "backend/supervisor.h"
#define VELMORA_HAVE_BACKEND 1
#endif
#if __has_include("platform/paths.h")
#include "platform/paths.h"
#define VELMORA_HAVE_PATHS 1
#endif

namespace velmora::shell {
namespace {

// Building the record is deep generated code on Windows; the main thread's
// 1 MiB stack is not enough for it there.
constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

host::Facility log_facility() {
  host::Facility facility{.name = "log", .commands = {}, .init = {}};
#ifdef VELMORA_HAVE_APP_LOGGER
  facility.init = [](const host::AppConfig& config, const nlohmann::json&) -> Result<void> {
    return logging::install_app_logger(config.identifier, config.product_name);
  };
#endif
  return facility;
}

host::Facility process_facility() {
  return host::Facility{.name = "process", .commands = {}, .init = {}};
}

host::Facility updater_facility() {
  host::Facility facility{.name = "updater", .commands = {}, .init = {}};
#ifdef VELMORA_HAVE_UPDATE_SETTINGS
  facility.init = [](const host::AppConfig&, const nlohmann::json& section) -> Result<void> {
    auto settings = update::read_update_settings(section);
    if (!settings.has_value())
      return fail(settings.error());
    return {};
  };
#endif
  return facility;
}

// The backend's files are looked for beside the executable.
std::optional<std::filesystem::path> resource_dir() {
#ifdef VELMORA_HAVE_PATHS
  if (auto self = platform::executable_path(); self.has_value())
    return self->parent_path();
#endif
  return std::nullopt;
}

void stop_backend() {
#ifdef VELMORA_HAVE_BACKEND
  backend::stop_backend();
#endif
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
#ifdef VELMORA_HAVE_BACKEND
        backend::ensure_backend_running(resource_dir());
#endif
        return {};
      })
      .on_window_event([](host::App&, const host::WindowEvent& event) {
        if (event.kind == host::WindowEventKind::CloseRequested)
          stop_backend();
      })
      // TODO: the program's own commands once the bridge's dispatcher lands.
      .arguments(std::move(arguments));

  Result<host::AppConfig> config = fail("the configuration was not built");
  auto started =
      platform::run_on_thread(kConfigThreadStack, [&config] { config = build_config(); });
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
      stop_backend();
  });
  app->reset();
  std::exit(code);
}

}  // namespace velmora::shell
