/*
 * Builds the updater facility: an init step that fills shared state, an exit hook that raises a
 * cancel token, and four commands that work on that state. A command first turns its JSON
 * arguments into typed values, then looks up handles, then does the network or installation work
 * on a private copy of the pending update. Check must come first, because the other commands need
 * the handle of a pending update; install also needs the handle that download returned. Errors
 * from the lower layers are reduced to their message text before they go back to the web view.
 */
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

// Update requests wait in one lane of the shell's workers (four by default)
// that runs at most two of them at once, so however long they stall, file
// reads and the other commands always find a worker; a further request
// waits its turn, it is never refused.
const host::WorkLane kNetworkLane{.name = "plugin:updater|network requests", .max_running = 2};

// One instance is shared by the init step, the exit hook and the commands. No lock guards `argv`
// or `context`, so both must be in place before a command runs on a worker and stay unchanged
// afterwards.
struct FacilityState {
  std::vector<std::string> argv;
  std::optional<CheckContext> context;  // set once the settings are valid
  // Raised at the run's exit request: requests end, no installer starts.
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
};

// Returns the bare unexpected value, so callers with different success types can return it
// directly.
std::unexpected<std::string> invalid(std::string_view key, std::string_view command,
                                     std::string_view reason) {
  return std::unexpected(host::invalid_args_text(key, command, reason));
}

// The optional reader has three outcomes: an error, an absent value and a number. Absence becomes
// an error here, with a reason such as `command install missing required key updateRid`.
std::expected<host::Rid, std::string> required_rid(const json& args, std::string_view key,
                                                   std::string_view command) {
  auto rid = host::CommandArgs(command, args).optional_u32(key);
  if (!rid)
    return std::unexpected(rid.error());
  if (!rid->has_value())
    return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
  return **rid;
}

// A missing or null `headers` leaves the header list at its default, and a missing `timeout`
// leaves that option unset. `command` serves only the error texts.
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
  // The count is capped before the cast to a signed type. With a 64-bit count,
  // 18446744073709551615 would otherwise turn into -1 ms; capped, it becomes 9223372036854775807
  // ms.
  if (timeout->has_value())
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(**timeout, std::chrono::milliseconds::max().count())));
  return options;
}

// Keeps three answers apart: true, false and not given. The callers override the pending update's
// own setting only when a value was given.
std::expected<std::optional<bool>, std::string> restart_argument(const json& args,
                                                                 std::string_view command) {
  auto restart = host::CommandArgs(command, args).optional_bool("restartAfterInstall");
  if (!restart)
    return std::unexpected(restart.error());
  return *restart;
}

// The arguments of download and download_and_install, every type checked
// before any handle is looked up.
struct DownloadCall {
  host::Rid rid = 0;
  std::shared_ptr<host::Channel> channel;
  DownloadOptions options;
  std::optional<bool> restart_after_install;
};

// Arguments are read in a fixed order, so with several bad ones the first of rid, onEvent,
// headers, timeout and restartAfterInstall is reported. The last is read only when `installs` is
// true; a plain download ignores that key whatever its type.
std::expected<DownloadCall, std::string> read_download_call(const host::CommandContext& ctx,
                                                            const json& args,
                                                            std::string_view command,
                                                            bool installs) {
  DownloadCall call;
  auto rid = required_rid(args, "rid", command);
  if (!rid)
    return std::unexpected(rid.error());
  call.rid = *rid;
  auto channel = host::read_channel_arg(ctx, args, "onEvent", command);
  if (!channel)
    return std::unexpected(channel.error());
  call.channel = std::move(*channel);
  auto options = download_options(args, command);
  if (!options)
    return std::unexpected(options.error());
  call.options = std::move(*options);
  if (installs) {
    auto restart = restart_argument(args, command);
    if (!restart)
      return std::unexpected(restart.error());
    call.restart_after_install = *restart;
  }
  return call;
}

// A copy of the pending update for this call; the object under the handle
// stays as the check left it.
std::expected<PendingUpdate, std::string> prepared_copy(const host::CommandContext& ctx,
                                                        host::Rid rid) {
  // A context without a handle table gives the same error as an unknown id. Callers rely on this:
  // once a copy came back, `ctx.handles` is known to be non-null.
  auto pending = ctx.handles ? ctx.handles->get<PendingUpdate>(rid) : nullptr;
  if (!pending)
    return std::unexpected(fmt::format("The resource id {} is invalid.", rid));
  return *pending;
}

// Runs `task` on the UI thread and waits for it; the installation needs the
// window shell from its worker. An ending run may never run it: the wait
// ends with the cancellation then.
void on_ui_and_wait(std::function<void()> task, const CancelToken& cancel) {
  // The promise is shared with the posted task because this function may return first. The task
  // can then still run later and set the value, so it must own what it uses and not refer to the
  // caller's stack.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  host::post_to_ui([task = std::move(task), done] {
    task();
    done->set_value();
  });
  // The wait wakes every 50 ms to look at the token, so a cancellation is noticed within about
  // that time. Without one it gives up after 10 seconds, and the caller is not told whether the
  // task ran.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (finished.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
    if (cancel.cancelled() || std::chrono::steady_clock::now() > give_up)
      return;
  }
}

// The hooks share ownership of the token but hold `app` as a plain pointer, so the App must
// outlive them and any task they posted.
InstallHooks install_hooks(host::App* app, const std::shared_ptr<CancelToken>& cancel) {
  return InstallHooks{
      .cleanup_before_exit =
          [app, cancel] { on_ui_and_wait([app] { app->cleanup_before_exit(); }, *cancel); },
      .show_windows_again = [app,
                             cancel] { on_ui_and_wait([app] { app->show_windows(); }, *cancel); },
      // At once, from this worker: no exit request, so a backend this run
      // launched keeps running, and nothing else of the program runs on.
      .exit_process = [](int code) { std::_Exit(code); },
      .cancel = cancel,
  };
}

// Options go onto the copy first, because the download reads its settings from there. The sink
// holds its own reference to the channel, which keeps the channel alive for as long as the sink
// exists.
std::expected<std::string, std::string> fetch_package(const FacilityState& state,
                                                      const DownloadCall& call,
                                                      PendingUpdate& copy) {
  if (auto applied = apply_download_options(copy, call.options); !applied)
    return std::unexpected(applied.error().message);
  auto sink = [channel = call.channel](const DownloadEvent& event) {
    channel->send(host::JsonText{download_event_json(event)});
  };
  auto package = download_package(copy, sink, state.cancel);
  if (!package)
    return std::unexpected(package.error().message);
  return std::move(*package);
}

host::CommandReply check_command(FacilityState& state, const host::CommandContext& ctx,
                                 const json& args) {
  // `context` stays empty until init has succeeded, and both it and the handle table are
  // dereferenced just below.
  if (!state.context || !ctx.handles)
    return std::unexpected(std::string("the updater is not initialised"));
  auto record = check(args, *ctx.handles, *state.context);
  if (!record)
    return std::unexpected(record.error());
  return host::json_text(*record);
}

host::CommandReply download_command(FacilityState& state, const host::CommandContext& ctx,
                                    const json& args) {
  auto call = read_download_call(ctx, args, "download", false);
  if (!call)
    return std::unexpected(call.error());
  auto copy = prepared_copy(ctx, call->rid);
  if (!copy)
    return std::unexpected(copy.error());
  auto package = fetch_package(state, *call, *copy);
  if (!package)
    return std::unexpected(package.error());
  // The package moves into the handle table and only its id travels back, as a bare JSON number:
  // id 7 is sent as the text `7`. A later install names it as `bytesRid`.
  const host::Rid bytes_rid =
      ctx.handles->insert(std::make_shared<DownloadedPackage>(std::move(*package)));
  return host::JsonText{std::to_string(bytes_rid)};
}

// All three arguments are checked before either handle is looked up, so a malformed call fails
// without touching the table.
host::CommandReply install_command(FacilityState& state, const host::CommandContext& ctx,
                                   const json& args) {
  auto update_rid = required_rid(args, "updateRid", "install");
  if (!update_rid)
    return std::unexpected(update_rid.error());
  auto bytes_rid = required_rid(args, "bytesRid", "install");
  if (!bytes_rid)
    return std::unexpected(bytes_rid.error());
  auto restart = restart_argument(args, "install");
  if (!restart)
    return std::unexpected(restart.error());
  auto copy = prepared_copy(ctx, *update_rid);
  if (!copy)
    return std::unexpected(copy.error());
  auto package = ctx.handles->get<DownloadedPackage>(*bytes_rid);
  if (!package)
    return std::unexpected(fmt::format("The resource id {} is invalid.", *bytes_rid));
  if (restart->has_value())
    copy->restart_after_install = **restart;
  // Held packages are verified again before every installation.
  if (auto verified = verify_package(verify_rules_for(*copy), package->bytes()); !verified)
    return std::unexpected(verified.error().message);
  auto installed = install_update(package->bytes(), *copy, install_hooks(ctx.app, state.cancel));
  if (!installed)
    return std::unexpected(installed.error().message);
  return host::json_null();
}

// Downloads and installs in one call: the package stays in this function's local variable and gets
// no handle, so a failed installation leaves nothing to retry with and the next attempt downloads
// again.
host::CommandReply download_and_install_command(FacilityState& state,
                                                const host::CommandContext& ctx, const json& args) {
  auto call = read_download_call(ctx, args, "download_and_install", true);
  if (!call)
    return std::unexpected(call.error());
  auto copy = prepared_copy(ctx, call->rid);
  if (!copy)
    return std::unexpected(copy.error());
  if (call->restart_after_install.has_value())
    copy->restart_after_install = *call->restart_after_install;
  auto package = fetch_package(state, *call, *copy);
  if (!package)
    return std::unexpected(package.error());
  auto installed = install_update(*package, *copy, install_hooks(ctx.app, state.cancel));
  if (!installed)
    return std::unexpected(installed.error().message);
  return host::json_null();
}

}  // namespace

// The lambdas each hold a reference to the same state, which therefore lives as long as the
// facility or any copy of its callbacks.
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
    // Set last, after settings and version have both parsed, so a failed init leaves `context`
    // empty. The context shares the state's cancel token, which lets the exit hook reach a running
    // check too.
    state->context =
        CheckContext{std::move(*settings), this_build(std::move(*version), config.product_name),
                     state->argv, state->cancel};
    return {};
  };
  facility.on_exit_requested = [state] { state->cancel->cancel(); };
  using host::CommandMode;
  // Three commands wait in the network lane, so two stalled downloads hold back a further check.
  // The install entry names no lane, as its package is already held in memory.
  facility.commands = {
      {"check", CommandMode::Async,
       [state](const host::CommandContext& ctx, const json& args) {
         return check_command(*state, ctx, args);
       },
       kNetworkLane},
      {"download", CommandMode::Async,
       [state](const host::CommandContext& ctx, const json& args) {
         return download_command(*state, ctx, args);
       },
       kNetworkLane},
      {"install", CommandMode::Async,
       [state](const host::CommandContext& ctx, const json& args) {
         return install_command(*state, ctx, args);
       }},
      {"download_and_install", CommandMode::Async,
       [state](const host::CommandContext& ctx, const json& args) {
         return download_and_install_command(*state, ctx, args);
       },
       kNetworkLane},
  };
  return facility;
}

}  // namespace velmora::update
