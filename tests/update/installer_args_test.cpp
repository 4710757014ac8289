/*
 * Tables of inputs and expected texts pin how the updater writes the parameters for the two kinds
 * of Windows installer. Single arguments are quoted first, under each kind's own rules; whole
 * commands follow, in which the quoted arguments are joined with the switches for the install mode
 * and the restart. Each command is compared both as one command-line text and as a list of
 * separate arguments, because the two carry different quoting. No installer is started, so the
 * paths are made up.
 */
#include "update/installer_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::update {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

// A blank, a tab, a slash or an empty input forces the wrapping quotes. The C runtime reads 2n+1
// backslashes and a quote as n backslashes and a literal quote, so two before a quote become 2*2+1
// = 5. Before the closing quote they are only doubled, or the last one would escape it.
TEST(InstallerArgs, NsisQuoting) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},  // backslashes alone stay
      {R"(trailing\)", R"(trailing\)"},      // not quoted, so not doubled
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"/flag", R"("/flag")"},
      {"a/b", R"("a/b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},                                // a quote alone does not wrap
      {R"(a\"b)", R"(a\\\"b)"},                             // 1 backslash + quote -> 3 + quote
      {R"(a\\"b)", R"(a\\\\\"b)"},                          // 2 -> 5
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // doubled before the closing quote
      {R"(x y\\)", R"("x y\\\\")"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(-k="v w")", R"("-k=\"v w\"")"},
  };
  // The brackets keep an empty input, or one ending in a blank, visible in a failure.
  for (const QuoteCase& c : cases)
    EXPECT_EQ(quote_nsis_argument(c.input), c.expected) << "input: [" << c.input << "]";
}

// The result goes inside LAUNCHAPPARGS="...", where Windows Installer reads two quotes as one, so
// each wrapping quote is written twice and a quote of the argument four times. For a"b the
// installer passes on "a""b", which the C runtime reads as a"b again.
TEST(InstallerArgs, MsiQuoting) {
  const std::vector<QuoteCase> cases = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"tab\tonly", "tab\tonly"},  // only blanks and quotes count
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"two words", R"(""two words"")"},
      {R"(a"b)", R"(""a""""b"")"},
      {"-key=value", "-key=value"},
      {"-key=two words", R"(-key=""two words"")"},
      {R"(-key="q")", R"(-key=""""""q"""""")"},
      {"-key=a=b c", R"(-key=""a=b c"")"},        // split at the first "=" only
      {"key=two words", R"(""key=two words"")"},  // no leading "-"
      {"-novalue words", R"(""-novalue words"")"},
      // Backslashes before a quote are doubled, so it stays a quote for the
      // relaunched program: a folder's last one, and one before a quote of
      // the argument.
      {R"(C:\Program Files\)", R"(""C:\Program Files\\"")"},
      {R"(x y\\)", R"(""x y\\\\"")"},
      {R"(a\"b)", R"(""a\\""""b"")"},
      {R"(-dir=C:\My Studies\)", R"(-dir=""C:\My Studies\\"")"},
      {R"(-a b=c)", R"(""-a b=c"")"},  // a blank before the "=": the whole is wrapped
  };
  for (const QuoteCase& c : cases)
    EXPECT_EQ(quote_msi_argument(c.input), c.expected) << "input: [" << c.input << "]";
}

struct CommandCase {
  InstallMode mode;
  bool restart;
  // Quoted by the installer kind's rules in the text; dropped altogether when no restart is
  // wanted.
  std::vector<std::string> own;
  // Put into the text unquoted, just as given.
  std::vector<std::string> extra;
  std::string command_line;
  // NSIS arguments stand here without quoting. The MSI's LAUNCHAPPARGS element keeps its quotes,
  // which belong to the property's text.
  std::vector<std::string> argv;
};

// The extra arguments come last, after the program's own, and /ARGS depends on the restart alone,
// while /R also depends on the mode.
TEST(InstallerArgs, NsisParametersPerModeAndRestart) {
  const std::vector<CommandCase> cases = {
      {InstallMode::Passive, true, {}, {}, "/P /UPDATE /R /ARGS", {"/P", "/UPDATE", "/R", "/ARGS"}},
      {InstallMode::Passive,
       true,
       {"--flag", "two words", "/x"},
       {"/D=C:\\Apps"},
       R"(/P /UPDATE /R /ARGS --flag "two words" "/x" /D=C:\Apps)",
       {"/P", "/UPDATE", "/R", "/ARGS", "--flag", "two words", "/x", "/D=C:\\Apps"}},
      {InstallMode::Passive, false, {"--flag"}, {}, "/P /UPDATE", {"/P", "/UPDATE"}},
      {InstallMode::Quiet,
       true,
       {"a"},
       {},
       "/S /UPDATE /R /ARGS a",
       {"/S", "/UPDATE", "/R", "/ARGS", "a"}},
      {InstallMode::Quiet,
       false,
       {},
       {"extra arg"},
       "/S /UPDATE extra arg",
       {"/S", "/UPDATE", "extra arg"}},
      // basicUi has no switch and never asks the installer to restart us,
      // but still hands the arguments on.
      {InstallMode::BasicUi, true, {"a"}, {}, "/UPDATE /ARGS a", {"/UPDATE", "/ARGS", "a"}},
      {InstallMode::BasicUi, false, {"a"}, {}, "/UPDATE", {"/UPDATE"}},
  };
  for (const CommandCase& c : cases) {
    const InstallerCommand command =
        nsis_command("C:\\Temp\\Velmora-1.2.0-installer.exe", {c.mode, c.restart, c.own, c.extra});
    EXPECT_EQ(command.program, "C:\\Temp\\Velmora-1.2.0-installer.exe");
    EXPECT_EQ(command.command_line, c.command_line);
    EXPECT_EQ(command.argv, c.argv) << c.command_line;
  }
}

// Here the extra arguments precede the restart properties, and basicUi does ask for the relaunch.
// No arguments give LAUNCHAPPARGS="", but a single empty one adds four quotes inside that pair,
// six in all.
TEST(InstallerArgs, MsiParametersPerModeAndRestart) {
  const std::string package =
      R"(C:\Users\Jane Doe\Temp\V-updater-a1B2c3\Velmora-1.2.0-installer.msi)";
  // The path holds a blank, so the text needs quotes around it; the argument list takes the bare
  // path.
  const std::string quoted = "\"" + package + "\"";
  const std::vector<CommandCase> cases = {
      {InstallMode::Passive,
       true,
       {},
       {},
       "/i " + quoted + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")",
       {"/i", package, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="")"}},
      {InstallMode::Passive,
       true,
       {"--flag", "two words", "-k=v w"},
       {"TARGETDIR=C:\\V"},
       "/i " + quoted +
           R"( /passive /promptrestart TARGETDIR=C:\V AUTOLAUNCHAPP=True LAUNCHAPPARGS="--flag ""two words"" -k=""v w""")",
       {"/i", package, "/passive", "/promptrestart", "TARGETDIR=C:\\V", "AUTOLAUNCHAPP=True",
        R"(LAUNCHAPPARGS="--flag ""two words"" -k=""v w""")"}},
      {InstallMode::Passive,
       false,
       {"--flag"},
       {},
       "/i " + quoted + " /passive /promptrestart",
       {"/i", package, "/passive", "/promptrestart"}},
      {InstallMode::Quiet,
       false,
       {},
       {},
       "/i " + quoted + " /quiet /promptrestart",
       {"/i", package, "/quiet", "/promptrestart"}},
      {InstallMode::BasicUi,
       true,
       {""},
       {},
       "/i " + quoted + R"( /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="""""")",
       {"/i", package, "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS="""""")"}},
  };
  for (const CommandCase& c : cases) {
    // The system root is passed in, so the result does not hang on the environment of the machine
    // running the test.
    const InstallerCommand command =
        msi_command(package, std::string("C:\\Windows"), {c.mode, c.restart, c.own, c.extra});
    EXPECT_EQ(command.program, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(command.command_line, c.command_line);
    EXPECT_EQ(command.argv, c.argv) << c.command_line;
  }
}

// Without a system root no full path can be built, so the bare name is left for the system to look
// up.
TEST(InstallerArgs, MsiexecByNameWithoutSystemRoot) {
  const InstallerCommand command = msi_command("p.msi", std::nullopt, {});
  EXPECT_EQ(command.program, "msiexec.exe");
}

}  // namespace
}  // namespace velmora::update
