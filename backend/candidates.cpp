#include "backend/candidates.h"

namespace velmora::backend {

namespace fs = std::filesystem;

std::vector<fs::path> runtime_candidates(const fs::path& resource_dir,
                                         const fs::path& executable_dir) {
  return {
      resource_dir / "standalone" / kRuntimeFileName,
      resource_dir / kRuntimeFileName,
      executable_dir / "standalone" / kRuntimeFileName,
      executable_dir / kRuntimeFileName,
  };
}

std::vector<fs::path> script_candidates(const fs::path& resource_dir,
                                        const fs::path& executable_dir) {
  return {
      resource_dir / "standalone" / kScriptFileName,
      resource_dir / kScriptFileName,
      executable_dir / "standalone" / kScriptFileName,
      executable_dir / kScriptFileName,
      fs::path(".next") / "standalone" / kScriptFileName,
      fs::path("..") / ".next" / "standalone" / kScriptFileName,
      fs::path(kScriptFileName),
  };
}

fs::path working_directory_for(const fs::path& script) {
  fs::path parent = script.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string quoted_text(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result.push_back('"');
  for (const char c : text) {
    if (c == '\\' || c == '"')
      result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('"');
  return result;
}

}  // namespace velmora::backend
