// The path facility's operations, POSIX rules. The folder cases run with the
// environment CMake gives this test (HOME, XDG_*, TMPDIR), so the folders come
// from the real lookup, not from a stand-in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/builtin_path.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

// Either the path or the error text.
std::string shown(const PathResult& result) {
  // Folds both outcomes into one string, so a table column can hold a path in one row and an error
  // in the next.
  return result.has_value() ? *result : "error: " + result.error();
}

// Runs three queries on each path, so a row also shows where they differ: "/" has no file name,
// parent or extension, each with its own message, while "" gives the same message three times.
TEST(PathOperations, SingleComponentQueries) {
  // `ext` is an input that only the basename query uses. The three fields after it are expected
  // results.
  struct Case {
    const char* path;
    const char* ext;
    const char* basename;
    const char* dirname;
    const char* extname;
  };
  // For "archive.tar.gz" only the text after the last dot is the extension, cutting ".gz" leaves
  // "archive.tar", and with no separator the parent is ".". A dot counts only inside the last
  // component and with text on both sides, so "/a.d/b", "notes." and ".gz" have no extension.
  const Case cases[] = {
      {"/scans/ct.dcm", "", "ct.dcm", "/scans", "dcm"},
      {"/scans/ct.dcm", ".dcm", "ct", "/scans", "dcm"},
      // A trailing separator names the same component.
      {"/scans/study.v2//", "", "study.v2", "/scans", "v2"},
      {"a//b", "", "b", "a", "error: path `a//b` has no extension"},
      {"archive.tar.gz", ".gz", "archive.tar", ".", "gz"},
      // `ext` is not cut when it is the whole name.
      {".gz", ".gz", ".gz", ".", "error: path `.gz` has no extension"},
      {"/ct", "", "ct", "/", "error: path `/ct` has no extension"},
      {"notes.", "", "notes.", ".", "error: path `notes.` has no extension"},
      {"/a.d/b", "", "b", "/a.d", "error: path `/a.d/b` has no extension"},
      {"/bilder/Röntgen.png", "", "Röntgen.png", "/bilder", "png"},
      {"/", "", "error: path `/` has no file name", "error: path `/` has no parent directory",
       "error: path `/` has no extension"},
      {"", "", "error: the path is empty", "error: the path is empty", "error: the path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shown(path_basename(c.path, c.ext)), c.basename);
    EXPECT_EQ(shown(path_dirname(c.path)), c.dirname);
    EXPECT_EQ(shown(path_extname(c.path)), c.extname);
  }
  EXPECT_TRUE(path_is_absolute("/scans"));
  // A leading "~" is an ordinary character here, not the home folder, so "~/scans" is relative.
  for (const char* relative : {"scans", "./scans", "", "~/scans"}) {
    EXPECT_FALSE(path_is_absolute(relative)) << relative;
  }
}

TEST(PathOperations, JoinNormalizeAndResolve) {
  // Both results come from the same parts, which sets the two functions' rules side by side.
  struct Case {
    std::vector<std::string> parts;
    const char* joined;
    const char* resolved;  // from /work/case
  };
  // In {"a", "", "..", "c"} the empty part is skipped and ".." cancels "a", leaving "c". For
  // {"../../..", "x"} join keeps the leading ".." steps, while resolve climbs two levels from
  // /work/case to the root, stays there for the third and gives "/x". A trailing separator
  // survives join but not resolve.
  const Case cases[] = {
      {{"a", "b"}, "a/b", "/work/case/a/b"},
      // join keeps going after an absolute part; resolve starts again there.
      {{"/srv", "/scans", "ct.dcm"}, "/srv/scans/ct.dcm", "/scans/ct.dcm"},
      {{"a", "", "..", "c"}, "c", "/work/case/c"},
      {{"a/", "b/"}, "a/b/", "/work/case/a/b"},
      {{"a", ".."}, ".", "/work/case"},
      {{"../../..", "x"}, "../../../x", "/x"},
      {{}, ".", "/work/case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts));
    EXPECT_EQ(path_join(c.parts), c.joined);
    EXPECT_EQ(path_resolve("/work/case", c.parts), c.resolved);
  }

  // Leading ".." steps are kept in a relative path but dropped at the root. An empty result
  // becomes ".", and "./" loses its separator although "a/b/" keeps it.
  const std::pair<const char*, const char*> normalized[] = {
      {"a/./b/../c", "a/c"}, {"a//b", "a/b"},  {"../../a", "../../a"},
      {"/../a", "/a"},       {"a/b/", "a/b/"}, {"", "."},
      {"./", "."},
  };
  for (const auto& [path, expected] : normalized) EXPECT_EQ(path_normalize(path), expected) << path;
}

TEST(PathOperations, BaseDirectoryByNumberOrName) {
  using nlohmann::json;
  // Numbers 1 to 15 are the valid range, with 0 and 16 just outside it. The JSON library stores a
  // plain int as signed but a parsed "2" as unsigned, so both kinds need a row. The 20-digit value
  // is the largest unsigned 64-bit number and must not come back as -1. Names are case-sensitive.
  const std::pair<json, const char*> cases[] = {
      {1, "AppData"},
      {"AppLog", "AppLog"},
      {15, "Executable"},
      {"Temp", "Temp"},
      {0, "error: unknown base directory `0`"},
      {16, "error: unknown base directory `16`"},
      {-3, "error: unknown base directory `-3`"},
      {json::parse("2"), "AppLocalData"},
      {json::parse("18446744073709551615"), "error: unknown base directory `18446744073709551615`"},
      {"applog", "error: unknown base directory `applog`"},
      {true, "error: expected a base directory number or name, found boolean `true`"},
  };
  for (const auto& [value, expected] : cases) {
    const auto parsed = parse_base_directory(value);
    // If parsing succeeds but no table entry matches, the bare "error: " remains and the
    // comparison fails.
    std::string seen = "error: " + (parsed.has_value() ? std::string() : parsed.error());
    for (const BaseDirectoryName& entry : kBaseDirectories) {
      // The check for a value must come first, since `parsed` may hold an error instead.
      if (parsed.has_value() && entry.directory == *parsed)
        seen = entry.name;
    }
    EXPECT_EQ(seen, expected) << value.dump();
  }
}

// Writes the user folder list that the lookup reads, so the expected results do not depend on the
// machine's own folders.
class BaseFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // getenv returns null for an unset variable, and building a string or path from null is
    // undefined, so this check precedes every use. A failure here also keeps the test body from
    // running.
    ASSERT_TRUE(home && config && std::getenv("VELMORA_PATH_TEST"))
        << "run through ctest, which sets the folders' variables";
    m_home = home;
    // The stream does not create missing folders, so they must exist before it opens. Opening then
    // replaces an earlier run's list, and leaving SetUp closes it, so the text is on disk before a
    // test reads it.
    fs::create_directories(config);
    std::ofstream dirs(fs::path(config) / "user-dirs.dirs");
    // `$HOME` is written literally and left for the lookup to expand. The last line is indented
    // and has escaped quotes, so it checks both of these as well as the repeated name.
    dirs << "# user folders\n"
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOCUMENTS_DIR=\"relative/is/ignored\"\n"
            "XDG_DOWNLOAD_DIR=\"/srv/old\"\n"
            "  XDG_DOWNLOAD_DIR=\"$HOME/Incoming \\\"Scans\\\"\"\n";
  }
  std::string m_home;
};

TEST_F(BaseFolders, ResolveUnderTheSystemsFolders) {
  const char* id = "com.velmora.path-test";
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  struct Case {
    BaseDirectory directory;
    const char* path;
    std::string expected;
  };
  // An absolute path is placed below the base folder instead of replacing it: "/abs/x" ends up as
  // id + "/abs/x". The /var/velmora-data and /scratch values must match the variables set for this
  // test.
  const Case cases[] = {
      {BaseDirectory::AppConfig, "settings.json", config + "/" + id + "/settings.json"},
      // XDG_DATA_HOME is set.
      {BaseDirectory::AppLog, "", std::string("/var/velmora-data/") + id + "/logs"},
      {BaseDirectory::AppData, "/abs/x", std::string("/var/velmora-data/") + id + "/abs/x"},
      // XDG_CACHE_HOME is relative, so ignored.
      {BaseDirectory::AppCache, "", m_home + "/.cache/" + id},
      {BaseDirectory::Temp, "", "/scratch"},
      {BaseDirectory::Home, "a/../b", m_home + "/b"},
      // The last assignment wins; escapes are undone.
      {BaseDirectory::Download, "", m_home + "/Incoming \"Scans\""},
      {BaseDirectory::Document, "",
       "error: cannot find the `Document` folder: XDG_DOCUMENTS_DIR is not set in " + config +
           "/user-dirs.dirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.directory));
    EXPECT_EQ(shown(resolve_directory(c.directory, id, c.path)), c.expected);
  }
  // The App folders contain the identifier, so an empty one is an error and not a path to the
  // shared parent folder.
  EXPECT_EQ(shown(base_directory_path(BaseDirectory::AppData, "")),
            "error: cannot find the `AppData` folder: no identifier");

  // The folder depends on where the build puts the program, so the test looks for a known file in
  // it. That name must match the test binary's.
  const auto executable = base_directory_path(BaseDirectory::Executable, id);
  ASSERT_TRUE(executable.has_value()) << executable.error();
  EXPECT_TRUE(fs::exists(fs::path(*executable) / "host_builtin_path_test")) << *executable;
}

}  // namespace
}  // namespace velmora::host
