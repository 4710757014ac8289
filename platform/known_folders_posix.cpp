/*
 * Works out per-user folders from environment variables, the password entry and user-dirs.dirs,
 * without creating the folders or checking that they exist. The XDG kinds take an absolute
 * variable first and otherwise a fixed path under the home folder. Documents and Downloads go
 * through the config folder to a line-by-line parse of user-dirs.dirs. Nothing is cached, so a
 * changed variable or file shows at the next call.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {
namespace {

// XDG says a relative value is invalid and must be ignored.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  if (const char* value = getenv(name); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  return std::nullopt;
}

Result<std::filesystem::path> home_dir() {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    // The entry belongs to the C library, so home is merely borrowed until the path built below
    // copies the text.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr)
      home = entry->pw_dir;
  }
  if (home == nullptr || home[0] == '\0')
    return fail("the home folder cannot be determined");
  return std::filesystem::path(home);
}

Result<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
  // The home folder is looked up after this test, so an absolute variable works even when no home
  // can be determined.
  if (auto set = absolute_variable(variable))
    return *set;
  auto home = home_dir();
  if (!home.has_value())
    return fail(home.error());
  return *home / under_home;
}

// One entry of user-dirs.dirs, as xdg-user-dirs writes it:
//   XDG_DOCUMENTS_DIR="$HOME/Documents"   or   XDG_DOCUMENTS_DIR="/srv/docs"
// with backslash escapes inside the quotes. Other forms are ignored.
std::optional<std::filesystem::path> parse_user_dir(std::string_view line, std::string_view key,
                                                    const std::filesystem::path& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // The equals sign and opening quote must follow the key at once, so a comment line, a longer key
  // or an unquoted value gives none.
  if (!line.starts_with(key) || !line.substr(key.size()).starts_with("=\""))
    return std::nullopt;
  line.remove_prefix(key.size() + 2);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The escaped character is taken as it stands, so an escaped quote joins the value instead of
    // ending it.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed)
    return std::nullopt;
  if (value == "$HOME" || value.starts_with("$HOME/")) {
    // Leading slashes must go, because joining an absolute path would replace home:
    // "$HOME/Documents" leaves "/Documents", then "Documents", which lands under home.
    std::string rest = value.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
  }
  if (value.starts_with('/'))
    return std::filesystem::path(value);
  return std::nullopt;
}

Result<std::filesystem::path> user_dir(std::string_view key) {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config.has_value())
    return fail(config.error());
  auto home = home_dir();
  if (!home.has_value())
    return fail(home.error());
  const std::filesystem::path file = *config / "user-dirs.dirs";
  std::ifstream in(file);
  std::optional<std::filesystem::path> found;
  // The last assignment wins, as when the shell sources the file.
  for (std::string line; std::getline(in, line);) {
    if (auto entry = parse_user_dir(line, key, *home))
      found = std::move(entry);
  }
  // A file that cannot be opened yields no lines and so ends here too, with the same error as a
  // missing key.
  if (!found)
    return fail(std::string(key) + " is not set in " + file.string());
  return *found;
}

}  // namespace

Result<std::filesystem::path> local_app_data_dir() {
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data.has_value()) {
    return fail("the local application-data folder cannot be determined: no home folder");
  }
  return data;
}

Result<std::filesystem::path> known_folder(KnownFolder kind) {
  switch (kind) {
    case KnownFolder::Home:
      return home_dir();
    case KnownFolder::Temp:
      return absolute_variable("TMPDIR").value_or(std::filesystem::path("/tmp"));
    case KnownFolder::Config:
      return xdg_dir("XDG_CONFIG_HOME", ".config");
    case KnownFolder::Cache:
      return xdg_dir("XDG_CACHE_HOME", ".cache");
    case KnownFolder::Data:
    case KnownFolder::LocalData:
      return local_app_data_dir();
    case KnownFolder::Documents:
      return user_dir("XDG_DOCUMENTS_DIR");
    case KnownFolder::Downloads:
      return user_dir("XDG_DOWNLOAD_DIR");
  }
  return fail("unknown folder kind");
}

}  // namespace velmora::platform
