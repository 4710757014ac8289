// The pure pieces of the backend search and the probe's address parser.

#include <gtest/gtest.h>

#include "backend/candidates.h"
#include "platform/net.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;

// Text is compared because path equality on Windows treats both kinds of slash alike and would
// hide a wrong separator.
std::vector<std::string> as_text(const std::vector<fs::path>& paths) {
  std::vector<std::string> text;
  for (const auto& path : paths) text.push_back(path.string());
  return text;
}

// Paths as the system writes them: the runtime's file name and the separator
// that operator/ puts in differ on Windows.
#ifdef _WIN32
constexpr const char* kResource = R"(C:\Program Files\Velmora)";
constexpr const char* kExecutable = R"(D:\exe)";
#else
// Two different roots, so a candidate built from the wrong one shows in the comparison.
constexpr const char* kResource = "/res";
constexpr const char* kExecutable = "/exe";
#endif

// The order itself is tested, since vectors compare place by place: the resource folder before the
// executable's, and in each the standalone folder before the folder itself. That gives four
// runtimes; the scripts add three relative paths at the end.
TEST(Candidates, RuntimeThenScriptOrderAcrossResourceExecutableAndDevelopmentTree) {
#ifdef _WIN32
  const std::vector<std::string> runtimes = {R"(C:\Program Files\Velmora\standalone\node.exe)",
                                             R"(C:\Program Files\Velmora\node.exe)",
                                             R"(D:\exe\standalone\node.exe)", R"(D:\exe\node.exe)"};
  const std::vector<std::string> scripts = {R"(C:\Program Files\Velmora\standalone\server.js)",
                                            R"(C:\Program Files\Velmora\server.js)",
                                            R"(D:\exe\standalone\server.js)",
                                            R"(D:\exe\server.js)",
                                            R"(.next\standalone\server.js)",
                                            R"(..\.next\standalone\server.js)",
                                            "server.js"};
#else
  const std::vector<std::string> runtimes = {"/res/standalone/node", "/res/node",
                                             "/exe/standalone/node", "/exe/node"};
  const std::vector<std::string> scripts = {"/res/standalone/server.js",
                                            "/res/server.js",
                                            "/exe/standalone/server.js",
                                            "/exe/server.js",
                                            ".next/standalone/server.js",
                                            "../.next/standalone/server.js",
                                            "server.js"};
#endif
  EXPECT_EQ(as_text(runtime_candidates(kResource, kExecutable)), runtimes);
  // All seven scripts. The installed case below takes the first four, so a new entry ahead of the
  // relative paths means changing that 4.
  EXPECT_EQ(as_text(script_candidates(kResource, kExecutable, ScriptSearch::Development)), scripts);
  // An installed copy: the same order, without the development tree.
  EXPECT_EQ(as_text(script_candidates(kResource, kExecutable, ScriptSearch::Installation)),
            std::vector<std::string>(scripts.begin(), scripts.begin() + 4));
}

// A bare "server.js" has an empty parent path, so "." stands in for it. On Windows a script in the
// drive's root keeps the backslash, as "C:" alone would mean the current folder on that drive.
TEST(Candidates, WorkingDirectoryIsTheScriptFolderOrDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/velmora/standalone/server.js", "/opt/velmora/standalone"},
      {".next/standalone/server.js", ".next/standalone"},
      {"../.next/standalone/server.js", "../.next/standalone"},
      {"server.js", "."},
#ifdef _WIN32
      {R"(C:\Program Files\Velmora\server.js)", R"(C:\Program Files\Velmora)"},
      {R"(..\.next\standalone\server.js)", R"(..\.next\standalone)"},
      {R"(C:\server.js)", R"(C:\)"},
#endif
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(working_directory_for(script).string(), expected) << script;
  }
}

// The third case, a backslash followed by a quote, pins the escaping: the backslash becomes two
// and the quote gains one, three in all. Escaping quotes first and backslashes in a second pass
// would give four.
TEST(Candidates, QuotedTextEscapesBackslashesAndQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\App\standalone)", R"("C:\\App\\standalone")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(\")", R"("\\\"")"},
      {".next/standalone", R"(".next/standalone")"},
      {"", R"("")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_text(text), expected) << text;
}

TEST(ProbeAddress, ParsesDottedDecimalWithPortOnly) {
  const auto parsed = platform::parse_ipv4_socket_address("127.0.0.1:3780");
  // ASSERT ends the test here on failure, since the next lines dereference the result.
  ASSERT_TRUE(parsed.has_value());
  // The outer parentheses keep the macro from splitting its arguments at the commas inside.
  EXPECT_EQ(parsed->octets, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(parsed->port, 3780);

  // The highest values that fit, 255 and 65535; the rejected list below has 256 and 65536, one
  // past each.
  const auto edges = platform::parse_ipv4_socket_address("255.255.255.255:65535");
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->octets, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(edges->port, 65535);

  // Besides values out of range, these have a wrong kind of host, a missing or empty port, a wrong
  // number of octets, an empty octet, a sign, or a blank at one end. Leading zeros are refused
  // too; some parsers read them as octal.
  for (const char* bad :
       {"localhost:3780", "127.0.0.1", "127.0.0.1:", "127.0.0.256:1", "127.0.0.1:65536",
        "127.0.0.01:80", "127.0.0.1:080", "1.2.3:4", "1.2.3.4.5:6", " 127.0.0.1:3780",
        "127.0.0.1:3780 ", "[::1]:3780", "127.0.0.1:-1", "127.0.0.1:+1", "127..0.1:1", ""}) {
    EXPECT_FALSE(platform::parse_ipv4_socket_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmora::backend
