#include "update/updater_facility.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "host/app.h"
#include "host/channel.h"
#include "host/command_args.h"
#include "host/ui_thread.h"
#include "update/check.h"
#include "update/check_options.h"
#include "update/download.h"
#include "update/installer.h"

namespace velmora::update {
namespace {

using nlohmann::json;

struct FacilityState {
  std::vector<std::string> argv;
  std::optional<CheckContext> context;  // set once the settings are valid
};

std::unexpected<std::string> invalid(std::string_view key, std::string_view command,
                                     std::string_view reason) {
  return std::unexpected(host::invalid_args_text(key, command, reason));
}

std::expected<host::Rid, std::string> required_rid(const json& args, std::string_view key,
                                                   std::string_view command) {
  auto rid = host::CommandArgs(command, args).optional_u32(key);
  if (!rid)
    return std::unexpected(rid.error());
  if (!rid->has_value())
    return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
  return **rid;
}

std::expected<DownloadOptions, std::string> download_options(const json& args,
                                                             std::string_view command) {
  DownloadOptions options;
  const auto headers = args.is_object() ? args.find("headers") : args.end();
  if (args.is_object() && headers != args.end() && !headers->is_null()) {
    auto pairs = read_header_pairs(*headers);
    if (!pairs)
      return invalid("headers", command, pairs.error().message);
    options.headers = HeaderList(pairs->begin(), pairs->end());
  }
  auto timeout = host::CommandArgs(command, args).optional_u64("timeout");
  if (!timeout)
    return std::unexpected(timeout.error());
  if (timeout->has_value())
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(**timeout, std::chrono::milliseconds::max().count())));
  return options;
}

// A copy of the pending update for this call, with its arguments applied;
// the object under the handle stays as the check left it.
std::expected<PendingUpdate, std::string> prepared_copy(const host::CommandContext& ctx,
                                                        host::Rid rid) {
  auto pending = ctx.handles ? ctx.handles->get<PendingUpdate>(rid) : nullptr;
  if (!pending)
    return std::unexpected(fmt::format("The resource id {} is invalid.", rid));
  return *pending;
}

// Runs `task` on the UI thread and waits for it; the installation needs the
// window shell from its worker.
void on_ui_and_wait(std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  host::post_to_ui([task = std::move(task), done] {
    task();
    done->set_value();
  });
  // A loop that has already ended runs nothing: do not hang the worker.
  finished.wait_for(std::chrono::seconds(10));
}

InstallHooks install_hooks(host::App* app) {
  return InstallHooks{
      .cleanup_before_exit = [app] { on_ui_and_wait([app] { app->cleanup_before_exit(); }); },
      .show_windows_again = [app] { on_ui_and_wait([app] { app->show_windows(); }); },
      // At once, from this worker: no exit request, so a backend this run
      // launched keeps running, and nothing else of the program runs on.
      .exit_process = [](int code) { std::_Exit(code); },
  };
}

std::expected<std::string, std::string> fetch_package(const host::CommandContext& ctx,
                                                      const json& args, PendingUpdate& copy,
                                                      std::string_view command) {
  auto options = download_options(args, command);
  if (!options)
    return std::unexpected(options.error());
  auto channel = host::read_channel_arg(ctx, args, "onEvent", command);
  if (!channel)
    return std::unexpected(channel.error());
  if (auto applied = apply_download_options(copy, *options); !applied)
    return std::unexpected(applied.error().message);
  auto sink = [channel = *channel](const DownloadEvent& event) {
    channel->send(host::JsonText{download_event_json(event)});
  };
  auto package = download_package(copy, sink);
  if (!package)
    return std::unexpected(package.error().message);
  return std::move(*package);
}

std::expected<void, std::string> apply_restart_argument(const json& args, PendingUpdate& copy,
                                                        std::string_view command) {
  auto restart = host::CommandArgs(command, args).optional_bool("restartAfterInstall");
  if (!restart)
    return std::unexpected(restart.error());
  if (restart->has_value())
    copy.restart_after_install = **restart;
  return {};
}

host::CommandReply check_command(const FacilityState& state, const host::CommandContext& ctx,
                                 const json& args) {
  if (!state.context || !ctx.handles)
    return std::unexpected(std::string("the updater is not initialised"));
  auto record = check(args, *ctx.handles, *state.context);
  if (!record)
    return std::unexpected(record.error());
  return host::json_text(*record);
}

host::CommandReply download_command(const host::CommandContext& ctx, const json& args) {
  auto rid = required_rid(args, "rid", "download");
  if (!rid)
    return std::unexpected(rid.error());
  auto copy = prepared_copy(ctx, *rid);
  if (!copy)
    return std::unexpected(copy.error());
  auto package = fetch_package(ctx, args, *copy, "download");
  if (!package)
    return std::unexpected(package.error());
  const host::Rid bytes_rid =
      ctx.handles->insert(std::make_shared<DownloadedPackage>(std::move(*package)));
  return host::JsonText{std::to_string(bytes_rid)};
}

host::CommandReply install_command(const host::CommandContext& ctx, const json& args) {
  auto update_rid = required_rid(args, "updateRid", "install");
  if (!update_rid)
    return std::unexpected(update_rid.error());
  auto bytes_rid = required_rid(args, "bytesRid", "install");
  if (!bytes_rid)
    return std::unexpected(bytes_rid.error());
  auto copy = prepared_copy(ctx, *update_rid);
  if (!copy)
    return std::unexpected(copy.error());
  auto package = ctx.handles->get<DownloadedPackage>(*bytes_rid);
  if (!package)
    return std::unexpected(fmt::format("The resource id {} is invalid.", *bytes_rid));
  if (auto restart = apply_restart_argument(args, *copy, "install"); !restart)
    return std::unexpected(restart.error());
  // Held packages are verified again before every installation.
  if (auto verified = verify_package(verify_rules_for(*copy), package->bytes()); !verified)
    return std::unexpected(verified.error().message);
  auto installed = install_update(package->bytes(), *copy, install_hooks(ctx.app));
  if (!installed)
    return std::unexpected(installed.error().message);
  return host::json_null();
}

host::CommandReply download_and_install_command(const host::CommandContext& ctx, const json& args) {
  auto rid = required_rid(args, "rid", "download_and_install");
  if (!rid)
    return std::unexpected(rid.error());
  auto copy = prepared_copy(ctx, *rid);
  if (!copy)
    return std::unexpected(copy.error());
  if (auto restart = apply_restart_argument(args, *copy, "download_and_install"); !restart)
    return std::unexpected(restart.error());
  auto package = fetch_package(ctx, args, *copy, "download_and_install");
  if (!package)
    return std::unexpected(package.error());
  auto installed = install_update(*package, *copy, install_hooks(ctx.app));
  if (!installed)
    return std::unexpected(installed.error().message);
  return host::json_null();
}

}  // namespace

host::Facility updater_facility(std::vector<std::string> argv) {
  auto state = std::make_shared<FacilityState>();
  state->argv = std::move(argv);
  host::Facility facility{.name = "updater", .commands = {}, .init = {}};
  facility.init = [state](const host::AppConfig& config, const json& section) -> Result<void> {
    auto settings = read_update_settings(section);
    if (!settings.has_value())
      return fail(settings.error());
    auto version = parse_version(config.version);
    if (!version.has_value())
      return fail(version.error());
    state->context = CheckContext{
        std::move(*settings), this_build(std::move(*version), config.product_name), state->argv};
    return {};
  };
  using host::CommandMode;
  facility.commands = {
      {"check", CommandMode::Async,
       [state](const host::CommandContext& ctx, const json& args) {
         return check_command(*state, ctx, args);
       }},
      {"download", CommandMode::Async, download_command},
      {"install", CommandMode::Async, install_command},
      {"download_and_install", CommandMode::Async, download_and_install_command},
  };
  return facility;
}

}  // namespace velmora::update
