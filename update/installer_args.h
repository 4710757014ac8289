#pragma once

// The command lines an update installer is started with, as pure functions:
// the quoting of the program's own arguments for NSIS and for msiexec, and
// the parameter lists for each install mode. Any thread.
//
// Each list comes in two forms. `command_line` is the single text Windows
// hands to the installer (the program's arguments quoted so the installer
// reads them back unchanged). `argv` is the same list for a system that
// starts programs with separate arguments: nothing in it needs quoting for a
// command-line parser, so the program's arguments stand as they are.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/settings.h"

namespace velmora::update {

// Quotes one argument for the NSIS installer's command line: a double quote
// gets a backslash (n backslashes before it become 2n + 1); an argument that is
// empty or holds a blank, a tab or a slash is put in double quotes, with its
// trailing backslashes doubled. Anything else is returned unchanged.
[[nodiscard]] std::string quote_nsis_argument(std::string_view argument);

// Quotes one argument for msiexec's LAUNCHAPPARGS property: empty becomes four
// double quotes; an argument with no blank and no double quote is unchanged;
// otherwise each double quote becomes four, backslashes right before a double
// quote or the end are doubled, and the argument is put between doubled
// double quotes, for "-key=value" (a key without blanks) only its value.
[[nodiscard]] std::string quote_msi_argument(std::string_view argument);

struct InstallerCommand {
  std::string program;
  std::vector<std::string> argv;  // separate arguments
  std::string command_line;       // one text, joined by single blanks
};

struct InstallerInputs {
  InstallMode mode = InstallMode::Passive;
  bool restart_after_install = true;
  // The program's own arguments, without the program path.
  std::span<const std::string> own_arguments;
  // Extra installer arguments from the settings, passed on unchanged.
  std::span<const std::string> installer_arguments;
};

// An NSIS installer at `installer`: its mode switch (none for basicUi),
// "/UPDATE", then when restarting "/R" (not for basicUi), "/ARGS" and the
// program's arguments, then the extra installer arguments.
[[nodiscard]] InstallerCommand nsis_command(std::string installer, const InstallerInputs& inputs);

// msiexec for the package at `package`: "/i", the package path (quoted, so a
// blank in the temporary directory does not split it), the mode switch,
// "/promptrestart", the extra installer arguments, and when restarting
// "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="..." with the program's arguments.
// `system_root` is the SYSTEMROOT folder; without it msiexec.exe is looked up
// by name.
[[nodiscard]] InstallerCommand msi_command(std::string package,
                                           const std::optional<std::string>& system_root,
                                           const InstallerInputs& inputs);

}  // namespace velmora::update
