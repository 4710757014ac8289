#pragma once

// The pure pieces of the backend search: the candidate lists, the working
// directory and the quoted form used in the log. No file-system access here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::backend {

// The runtime's file name in the installation; a bare "node" is the fallback
// on every platform.
#if defined(_WIN32)
inline constexpr std::string_view kRuntimeFileName = "node.exe";
#else
inline constexpr std::string_view kRuntimeFileName = "node";
#endif
inline constexpr std::string_view kRuntimeFallback = "node";
inline constexpr std::string_view kScriptFileName = "server.js";

// Where the runtime may be, best first: the standalone folder and then the
// folder itself, under the resource directory and then the executable directory.
[[nodiscard]] std::vector<std::filesystem::path> runtime_candidates(
    const std::filesystem::path& resource_dir, const std::filesystem::path& executable_dir);

// How far the search for server.js reaches. An installed copy (one that
// packaging marked with its installer kind) looks only in its installation,
// so a server.js in whatever folder it is started from never becomes its
// backend; a development build also looks in the development tree around
// the current directory.
enum class ScriptSearch { Development, Installation };

// Where server.js may be, best first: as for the runtime, then, for a
// development build, three paths relative to the current directory.
[[nodiscard]] std::vector<std::filesystem::path> script_candidates(
    const std::filesystem::path& resource_dir, const std::filesystem::path& executable_dir,
    ScriptSearch search);

// The script's folder, or "." for a bare file name.
[[nodiscard]] std::filesystem::path working_directory_for(const std::filesystem::path& script);

// The path as UTF-8 text (path::string() would use the ANSI code page on Windows).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// `text` in double quotes, with every backslash and double quote escaped.
[[nodiscard]] std::string quoted_text(std::string_view text);

}  // namespace velmora::backend
