/*
 * Turns two page commands into requests to the window shell, and ends the process directly when
 * such a request fails. After a successful request the handler simply replies null, while the
 * program is still running. After a failed one it runs the shell's clean-up and leaves through
 * end_process, so no reply is ever returned on that path.
 */
#include "update/process_commands.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/app.h"
#include "host/command_args.h"
#include "host/restart.h"
#include "logging/log.h"

namespace velmora::update {

namespace {

// At once: no static destructors, no other thread's work finished. Log lines
// are already written through; only C streams may hold text.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

host::CommandReply exit_command(const host::CommandContext& context, const nlohmann::json& args) {
  // A missing or unsuitable code is answered as an error before anything is requested, so a
  // malformed call leaves the program running.
  auto code = host::CommandArgs("exit", args).required_i32("code");
  if (!code.has_value())
    return std::unexpected(code.error());
  auto delivered = context.app->request_exit(*code);
  if (!delivered.has_value()) {
    VLOG_ERROR("host::app", "failed to exit: {}", delivered.error().message);
    context.app->cleanup_before_exit();
    end_process(*code);
  }
  return host::json_null();
}

host::CommandReply restart_command(const host::CommandContext& context,
                                   const std::vector<std::string>& arguments) {
  if (!context.app->request_restart().has_value()) {
    // The clean-up must be called explicitly and first, because end_process runs no destructors
    // that could do it later.
    context.app->cleanup_before_exit();
    if (auto started = host::restart_process(arguments); !started.has_value())
      VLOG_ERROR("host::process", "failed to restart app: {}", started.error().message);
    end_process(0);
  }
  return host::json_null();
}

}  // namespace

std::vector<host::Command> process_commands(std::vector<std::string> arguments) {
  // The handler outlives this call, so it shares ownership of the list; copying the handler copies
  // a pointer, not the strings.
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(arguments));
  return {
      host::Command{"exit", host::CommandMode::Sync, exit_command},
      host::Command{"restart", host::CommandMode::Sync,
                    [shared](const host::CommandContext& context, const nlohmann::json&) {
                      return restart_command(context, *shared);
                    }},
  };
}

}  // namespace velmora::update
