/*
 * Builds the ordered lists of paths where the supervisor looks for the runtime and the server
 * script, and turns paths into text for the log and the command line. Both lists begin with the
 * same installed places, and the caller takes the first entry that exists, so the order decides
 * which copy is launched.
 */
#include "backend/candidates.h"

namespace velmora::backend {

namespace fs = std::filesystem;

namespace {

// The four places beside an installation, in the order they are tried.
std::vector<fs::path> installed_candidates(const fs::path& resource_dir,
                                           const fs::path& executable_dir, const fs::path& file) {
  return {
      resource_dir / "standalone" / file,
      resource_dir / file,
      executable_dir / "standalone" / file,
      executable_dir / file,
  };
}

}  // namespace

std::vector<fs::path> runtime_candidates(const fs::path& resource_dir,
                                         const fs::path& executable_dir) {
  return installed_candidates(resource_dir, executable_dir, kRuntimeFileName);
}

std::vector<fs::path> script_candidates(const fs::path& resource_dir,
                                        const fs::path& executable_dir, ScriptSearch search) {
  std::vector<fs::path> candidates =
      installed_candidates(resource_dir, executable_dir, kScriptFileName);
  if (search == ScriptSearch::Installation)
    return candidates;
  // Then a development tree, relative to the current directory.
  candidates.push_back(fs::path(".next") / "standalone" / kScriptFileName);
  candidates.push_back(fs::path("..") / ".next" / "standalone" / kScriptFileName);
  // Tried last, so a server.js in the current directory is used only when the four installed
  // places and the two build folders have none.
  candidates.push_back(fs::path(kScriptFileName));
  return candidates;
}

fs::path working_directory_for(const fs::path& script) {
  fs::path parent = script.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  // In C++20 u8string() holds char8_t units, which std::string does not accept directly, so they
  // are copied one by one.
  return std::string(text.begin(), text.end());
}

std::string quoted_text(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result.push_back('"');
  for (const char c : text) {
    // The three characters a\b become the six characters "a\\b", quotes included.
    if (c == '\\' || c == '"')
      result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('"');
  return result;
}

}  // namespace velmora::backend
