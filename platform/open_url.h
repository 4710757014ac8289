#pragma once

// Handing a link to the system's opener (normally the default browser).

#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

// Starts the system's opener with `url` as one argument and returns as soon as
// it runs, without waiting for it or keeping any handle on it; what it then
// does with the text is outside the program. Any text is accepted. POSIX:
// `xdg-open URL` started directly, no shell. Windows: `cmd /c start "" URL`
// with the URL written as cmd_start_arguments() does. A failure to start the
// opener carries the OS code, with its description as the message.
[[nodiscard]] Result<void> open_url(std::string_view url);

// What follows the interpreter's name on the Windows command line, from UTF-8:
//   /v:off /c start "" ^"^h^t^t^p^:^/^/^a^ ^b^&^c^"
// cmd reads its line twice before `start` sees it:
//  1. Variable expansion (%name%, and !name! unless /v:off, which we pass so
//     no registry setting can turn it on). It ignores carets and quotes, and
//     in a /c line leaves an undefined %name% as it stands. Every ASCII
//     character of the URL, `%` and `:` among them, is written after a caret,
//     so any span between two percent signs (or between a percent sign and a
//     colon, the start of %name:~n% forms) ends in a caret: no variable is
//     ever named that, so nothing expands.
//  2. Separators and redirection (& | < > ( ) and the quote state). Outside
//     quotes a caret makes the next character literal and is removed. The
//     title "" opens and closes a quote; after it every character, the
//     surrounding ^" included, stands behind a caret, so the quote state never
//     turns on again and nothing in the URL can end the command or start
//     another one. The escaped quotes then reach `start`, which takes the
//     quoted text, spaces and all, as its one command argument.
// Characters that could break that reading are written as %XX escapes, as a
// browser would: a quote (it would split start's argument) and control
// characters (a line feed after a caret continues the line). Bytes of
// non-ASCII characters are copied as they are: a caret would split them.
[[nodiscard]] inline std::string cmd_start_arguments(std::string_view url) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = "/v:off /c start \"\" ^\"";
  line.reserve(line.size() + url.size() * 2 + 2);
  const auto push_escaped = [&line](char c) {
    line += '^';
    line += c;
  };
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      line += c;
    } else if (byte < 0x20 || byte == 0x7F || c == '"') {
      push_escaped('%');
      push_escaped(kHex[byte >> 4]);
      push_escaped(kHex[byte & 0x0F]);
    } else {
      push_escaped(c);
    }
  }
  line += "^\"";
  return line;
}

}  // namespace velmora::platform
