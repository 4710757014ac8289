// The Windows command line for opening a link, checked against a model of
// how cmd reads a /c line (the real interpreter does not run here).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/open_url.h"

namespace velmora::platform {
namespace {

// Variables an attacker would like to see expanded.
const std::map<std::string, std::string> kEnvironment = {
    {"PATH", "C:\\Windows"}, {"P", "X"}, {"COMSPEC", "cmd.exe"}, {"=C:", "C:\\"}};

// Phase 1 of a /c line: %name% and %name:...% expand when `name` is defined;
// anything else stays. Scanning goes on right after an unmatched percent sign,
// the most eager reading, so every candidate name is tried.
std::string expand_variables(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%') {
      const std::size_t close = line.find('%', i + 1);
      if (close != std::string::npos) {
        const std::string inner = line.substr(i + 1, close - i - 1);
        const auto found = kEnvironment.find(inner.substr(0, inner.find(':')));
        if (found != kEnvironment.end()) {
          out += found->second;
          i = close;
          continue;
        }
      }
    }
    out += line[i];
  }
  return out;
}

// Phase 2: quotes toggle a quoted state; outside it a caret makes the next
// character literal and goes, and & | < > ( ) end the command. Returns the
// text the command receives, or none when it would be cut short.
std::optional<std::string> read_command(const std::string& line) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '^') {
      if (++i == line.size() || line[i] == '\n')
        return std::nullopt;
      out += line[i];
      continue;
    } else if (c == '"') {
      quoted = true;
    } else if (std::string_view("&|<>()\n").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

// What `start` gets as its command: the token after the empty title.
std::optional<std::string> start_command(const std::string& arguments) {
  const std::string head = "/v:off /c start \"\" \"";
  if (!arguments.starts_with(head) || !arguments.ends_with('"'))
    return std::nullopt;
  const std::string token = arguments.substr(head.size(), arguments.size() - head.size() - 1);
  if (token.find('"') != std::string::npos)
    return std::nullopt;
  return token;
}

std::optional<std::string> what_start_receives(std::string_view url) {
  const std::string line = cmd_start_arguments(url);
  if (expand_variables(line) != line)
    return std::nullopt;
  const auto command = read_command(line);
  return command ? start_command(*command) : std::nullopt;
}

TEST(CmdStartArguments, NoUrlExpandsAVariableOrStartsAnotherCommand) {
  struct Case {
    std::string url;
    std::string expected;  // what start receives
  };
  const Case cases[] = {
      {"https://example.test/a b?x=1&y=2", "https://example.test/a b?x=1&y=2"},
      {"%PATH%", "%PATH%"},
      {"a%P%b%PATH:~0,3%c", "a%P%b%PATH:~0,3%c"},
      {"%%PATH%%", "%%PATH%%"},
      {"!PATH!", "!PATH!"},
      {"x^&calc", "x^&calc"},
      {"a|b<c>d(e)f", "a|b<c>d(e)f"},
      {"https://e.test/%20%", "https://e.test/%20%"},
      {"\"&calc&\"", "%22&calc&%22"},
      {"line\r\nfeed\t", "line%0D%0Afeed%09"},
      {"\xC3\xA9%\xC3\xA9:%", "\xC3\xA9%\xC3\xA9:%"},
      {"ends with caret^", "ends with caret^"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(what_start_receives(c.url), c.expected) << cmd_start_arguments(c.url);
  }
}

TEST(CmdStartArguments, EveryPrintableCharacterReachesStartUnchanged) {
  for (char c = 0x20; c < 0x7F; ++c) {
    if (c == '"')
      continue;
    const std::string url = std::string("a") + c + "%PATH%" + c + c;
    EXPECT_EQ(what_start_receives(url), url) << cmd_start_arguments(url);
  }
}

}  // namespace
}  // namespace velmora::platform
