#pragma once

// The "path" facility: lexical path operations with the running system's
// rules (POSIX on Linux, Windows paths in the Windows build) and the
// well-known folders a page may name. Paths cross as UTF-8 text. Nothing here
// touches the file system or GTK; only base_directory_path asks the system
// where its folders are.
//
// Page commands ("plugin:path|{command}") and their arguments:
//   basename          {path, ext?}          last component; `ext` is cut off its end
//   dirname           {path}                everything before the last component
//   extname           {path}                the last component's extension, no dot
//   is_absolute       {path}                true or false
//   join              {paths: [..]}         the parts one after another, normalised
//   normalize         {path}                "." and ".." folded lexically
//   resolve           {paths: [..]}         an absolute path: the parts applied to
//                                           the current folder in turn
//   resolve_directory {directory, path?}    a base folder (by number or name, see
//                                           kBaseDirectories), with `path` under it
// Trailing separators are ignored by basename, dirname and extname.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/facility.h"

namespace velmora::host {

using PathResult = std::expected<std::string, std::string>;

// Errors: "the path is empty"; "path `/` has no file name".
[[nodiscard]] PathResult path_basename(std::string_view path, std::string_view ext = {});
// A bare relative name gives "."; a root or empty path is an error.
[[nodiscard]] PathResult path_dirname(std::string_view path);
// "b.tar.gz" gives "gz"; no extension (".bashrc", "b", "b.") is an error.
[[nodiscard]] PathResult path_extname(std::string_view path);
[[nodiscard]] bool path_is_absolute(std::string_view path);
// A later absolute part does not restart the path (that is resolve); no
// parts, or only empty ones, give ".".
[[nodiscard]] std::string path_join(std::span<const std::string> parts);
// An empty path gives "."; a trailing separator stays.
[[nodiscard]] std::string path_normalize(std::string_view path);
// Each part is applied to `base` as a `cd` would: an absolute part restarts.
// The result is normalised, with no trailing separator.
[[nodiscard]] std::string path_resolve(const std::filesystem::path& base,
                                       std::span<const std::string> parts);

// The base folders a page can name. App* folders are the identifier's folder
// under their kind; AppLog is where the program's own log lives.
enum class BaseDirectory : std::uint8_t {
  AppData = 1,
  AppLocalData,
  AppCache,
  AppConfig,
  AppLog,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Home,
  Temp,
  Resource,    // the resources shipped beside the executable
  Executable,  // the folder of the running executable
};

struct BaseDirectoryName {
  BaseDirectory directory;
  std::string_view name;
};
// Numbered from 1 in this order, which is the enum's.
inline constexpr BaseDirectoryName kBaseDirectories[] = {
    {BaseDirectory::AppData, "AppData"},
    {BaseDirectory::AppLocalData, "AppLocalData"},
    {BaseDirectory::AppCache, "AppCache"},
    {BaseDirectory::AppConfig, "AppConfig"},
    {BaseDirectory::AppLog, "AppLog"},
    {BaseDirectory::Cache, "Cache"},
    {BaseDirectory::Config, "Config"},
    {BaseDirectory::Data, "Data"},
    {BaseDirectory::LocalData, "LocalData"},
    {BaseDirectory::Document, "Document"},
    {BaseDirectory::Download, "Download"},
    {BaseDirectory::Home, "Home"},
    {BaseDirectory::Temp, "Temp"},
    {BaseDirectory::Resource, "Resource"},
    {BaseDirectory::Executable, "Executable"},
};

// A number of the table or a name exactly as written there. Any other
// number or name: "unknown base directory `{value}`"; another JSON type:
// "expected a base directory number or name, found {value}".
[[nodiscard]] std::expected<BaseDirectory, std::string> parse_base_directory(
    const nlohmann::json& value);

// Where `directory` is for the application `identifier`, as this system says.
[[nodiscard]] PathResult base_directory_path(BaseDirectory directory, std::string_view identifier);

// base_directory_path joined with `path` (an absolute `path` stays under it).
[[nodiscard]] PathResult resolve_directory(BaseDirectory directory, std::string_view identifier,
                                           std::string_view path);

// The facility; resolve_directory reads the identifier from `config`, which
// must outlive it (the application's own record).
[[nodiscard]] Facility path_facility(const AppConfig& config);

}  // namespace velmora::host
