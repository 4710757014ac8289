/*
 * Checks how three marker letters become an installer kind, and that the packaging script can
 * write those letters into an executable that is already built. The first two tests call the
 * library directly. The PackagingStepTest ones go through run() to start the script and a small
 * print program, on files in a temporary directory made anew for each test.
 */
#include "update/build_facts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

TEST(BuildFactsTest, MarkerLettersMapToKinds) {
  struct Case {
    const char* letters;
    const char* kind;
  };
  // Matching is exact: lower-case "nss", the unlisted "EXE" and an empty string fall back to
  // "unknown" just as the unset "___" does.
  const Case cases[] = {{"DEB", "deb"},     {"RPM", "rpm"},     {"APP", "appimage"},
                        {"MSI", "msi"},     {"NSS", "nsis"},    {"___", "unknown"},
                        {"nss", "unknown"}, {"EXE", "unknown"}, {"", "unknown"}};
  for (const auto& c : cases)
    EXPECT_EQ(installer_kind_from_letters(c.letters), c.kind) << c.letters;
}

TEST(BuildFactsTest, ThisBuildOnLinux) {
  const BuildFacts facts = this_build(Version{1, 0, 0, {}, {}}, "Velmora");
  EXPECT_EQ(facts.os_name, "linux");
  EXPECT_EQ(facts.arch, "x86_64");
  // An unpackaged build claims no installer kind.
  EXPECT_EQ(facts.installer_kind, "unknown");
  EXPECT_EQ(facts.product_name, "Velmora");
}

// Runs a shell command line built only from the test's own temporary paths.
struct RunResult {
  // The wait status from pclose, where 0 means a normal exit with code 0; -1 if the pipe could not
  // be opened.
  int status;
  std::string output;
};
RunResult run(const std::string& command) {
  std::string output;
  // stderr is folded into the output so that a refusal's text can be checked too.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return {-1, ""};
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  return {pclose(pipe), output};
}

class PackagingStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    m_dir = fs::temp_directory_path() / ("velmora-kind-" + std::to_string(::getpid()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
  const std::string m_script = VELMORA_SET_INSTALLER_KIND_SCRIPT;
};

TEST_F(PackagingStepTest, RewritesTheMarkerInTheBuiltExecutable) {
  const fs::path copy = m_dir / "print_installer_kind";
  fs::copy_file(VELMORA_PRINT_INSTALLER_KIND, copy);
  const auto size_before = fs::file_size(copy);
  EXPECT_EQ(run("'" + copy.string() + "'").output, "unknown\n");

  // The same copy is rewritten each time, so the script must also find a marker that already holds
  // other letters.
  for (const auto& [letters, kind] :
       {std::pair{"DEB", "deb"}, {"NSS", "nsis"}, {"___", "unknown"}}) {
    const RunResult rewrite = run("'" + m_script + "' '" + copy.string() + "' " + letters);
    ASSERT_EQ(rewrite.status, 0) << rewrite.output;
    EXPECT_EQ(run("'" + copy.string() + "'").output, std::string(kind) + "\n");
  }
  // Three letters replace three letters in place, so the file must not grow or shrink.
  EXPECT_EQ(fs::file_size(copy), size_before);
}

TEST_F(PackagingStepTest, RefusesUnlessTheMarkerIsThereExactlyOnce) {
  const std::string marker = "VELMORA_INSTALLER_KIND_MARKER:___";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"none", "no marker in here"}, {"twice", marker + "\n" + marker}};
  for (const auto& c : cases) {
    const fs::path file = m_dir / c.name;
    std::ofstream(file, std::ios::binary) << c.content;
    const RunResult rewrite = run("'" + m_script + "' '" + file.string() + "' DEB");
    EXPECT_NE(rewrite.status, 0) << c.name;
    EXPECT_NE(rewrite.output.find("exactly once"), std::string::npos) << rewrite.output;
    std::ifstream in(file, std::ios::binary);
    // A refused file must be left byte for byte as it was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.name;
  }
  // One marker is present here, so only the letters XYZ can cause the failure.
  const fs::path file = m_dir / "one";
  std::ofstream(file, std::ios::binary) << marker;
  EXPECT_NE(run("'" + m_script + "' '" + file.string() + "' XYZ").status, 0);
}

}  // namespace
}  // namespace velmora::update
