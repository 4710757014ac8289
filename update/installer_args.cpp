#include "update/installer_args.h"

namespace velmora::update {

namespace {

std::string_view nsis_switch(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return {};
    case InstallMode::Quiet:
      return "/S";
    case InstallMode::Passive:
      return "/P";
  }
  return "/P";
}

std::string_view msiexec_switch(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi:
      return "/qb+";
    case InstallMode::Quiet:
      return "/quiet";
    case InstallMode::Passive:
      return "/passive";
  }
  return "/passive";
}

// Both forms grow together; only an argument's written form may differ.
struct CommandBuilder {
  InstallerCommand command;

  void add(const std::string& separate, const std::string& written) {
    command.argv.push_back(separate);
    if (!command.command_line.empty())
      command.command_line += ' ';
    command.command_line += written;
  }
  void add(const std::string& same) { add(same, same); }
};

}  // namespace

std::string quote_nsis_argument(std::string_view argument) {
  const bool wrap = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (wrap)
    out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Inside quotes, a trailing backslash would escape the closing quote.
  out.append(wrap ? 2 * backslashes : backslashes, '\\');
  if (wrap)
    out += '"';
  return out;
}

namespace {

// The text between the doubled quotes that wrap an argument in LAUNCHAPPARGS.
// msiexec turns each doubled quote into one, and the relaunched program reads
// the result by the usual Windows rules, where backslashes before a quote
// escape it: those are doubled, so the closing quote stays a quote (a folder
// ending in a backslash), and each quote of the argument becomes four.
std::string msi_wrapped(std::string_view text) {
  std::string out;
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes : backslashes, '\\');
    backslashes = 0;
    if (c == '"')
      out += R"("""")";
    else
      out += c;
  }
  out.append(2 * backslashes, '\\');
  return out;
}

}  // namespace

std::string quote_msi_argument(std::string_view argument) {
  if (argument.empty())
    return R"("""")";
  if (argument.find_first_of(" \"") == std::string_view::npos)
    return std::string(argument);
  const std::size_t equals = argument.find('=');
  if (argument.starts_with('-') && equals != std::string_view::npos &&
      argument.substr(0, equals).find_first_of(" \"") == std::string_view::npos) {
    return std::string(argument.substr(0, equals)) + R"(="")" +
           msi_wrapped(argument.substr(equals + 1)) + R"("")";
  }
  return R"("")" + msi_wrapped(argument) + R"("")";
}

InstallerCommand nsis_command(std::string installer, const InstallerInputs& inputs) {
  CommandBuilder builder;
  builder.command.program = std::move(installer);
  if (const std::string_view mode = nsis_switch(inputs.mode); !mode.empty())
    builder.add(std::string(mode));
  builder.add("/UPDATE");
  if (inputs.restart_after_install) {
    if (inputs.mode != InstallMode::BasicUi)
      builder.add("/R");
    builder.add("/ARGS");
    for (const std::string& argument : inputs.own_arguments)
      builder.add(argument, quote_nsis_argument(argument));
  }
  for (const std::string& argument : inputs.installer_arguments) builder.add(argument);
  return std::move(builder.command);
}

InstallerCommand msi_command(std::string package, const std::optional<std::string>& system_root,
                             const InstallerInputs& inputs) {
  CommandBuilder builder;
  builder.command.program =
      system_root.has_value() ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
  builder.add("/i");
  builder.add(package, "\"" + package + "\"");
  builder.add(std::string(msiexec_switch(inputs.mode)));
  builder.add("/promptrestart");
  for (const std::string& argument : inputs.installer_arguments) builder.add(argument);
  if (inputs.restart_after_install) {
    builder.add("AUTOLAUNCHAPP=True");
    std::string launch_args = "LAUNCHAPPARGS=\"";
    for (std::size_t i = 0; i < inputs.own_arguments.size(); ++i) {
      if (i > 0)
        launch_args += ' ';
      launch_args += quote_msi_argument(inputs.own_arguments[i]);
    }
    launch_args += '"';
    builder.add(launch_args);
  }
  return std::move(builder.command);
}

}  // namespace velmora::update
