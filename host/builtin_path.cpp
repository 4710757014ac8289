/*
 * Answers path questions by turning UTF-8 text into std::filesystem paths, working on them
 * lexically and turning the result back into UTF-8. The free functions hold the rules and report
 * failure as text in std::expected; the command handlers at the end read the JSON arguments, call
 * those functions and wrap the result or error as a command reply. Arguments are checked before
 * any path work, and the first failure ends the command. Nothing is kept between calls: the
 * current folder, the system folders and the application identifier are looked up when a command
 * needs them.
 */
#include "host/builtin_path.h"

#include <fmt/format.h>

#include "host/command_args.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths cross as UTF-8 on every system; on Windows the native form is UTF-16.
fs::path from_utf8(std::string_view text) {
  // The char8_t view marks the bytes as UTF-8; plain char text would be read in the system code
  // page on Windows.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string to_utf8(const fs::path& path) {
  // Under C++20 this is char8_t text, which does not convert to std::string, so the bytes are
  // copied across unchanged.
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool is_separator(fs::path::value_type c) {
  // On POSIX both tests name the same character, so a backslash there stays an ordinary part of a
  // name.
  return c == '/' || c == fs::path::preferred_separator;
}

// "a/b//" names the same component as "a/b"; the root itself stays.
fs::path without_trailing_separators(const fs::path& path) {
  fs::path::string_type text = path.native();
  // The root's length in native characters is the floor for the trimming: "/a//" shrinks to "/a",
  // while "/" stays whole instead of turning into an empty, relative path.
  const std::size_t root = path.root_path().native().size();
  while (text.size() > root && is_separator(text.back())) text.pop_back();
  return fs::path(std::move(text));
}

std::string normal_text(const fs::path& path) {
  // Folds "a/./b/../c" to "a/c" without following symbolic links. Empty input stays empty here, so
  // the next line replaces it with ".".
  const fs::path normal = path.lexically_normal();
  return normal.empty() ? std::string(".") : to_utf8(normal);
}

std::unexpected<std::string> empty_path() {
  return std::unexpected(std::string("the path is empty"));
}

}  // namespace

PathResult path_basename(std::string_view path, std::string_view ext) {
  if (path.empty())
    return empty_path();
  // Trimming comes first because filename() of "a/b/" is empty, while "a/b" yields "b". A name
  // still empty after that means a bare root.
  const fs::path name = without_trailing_separators(from_utf8(path)).filename();
  if (name.empty())
    return std::unexpected(fmt::format("path `{}` has no file name", path));
  std::string text = to_utf8(name);
  // The suffix is compared byte for byte and its dot counts: "a.txt" with ".txt" gives "a", with
  // "txt" it gives "a.". The size test is strict, so a name equal to the suffix is kept whole.
  if (!ext.empty() && text.size() > ext.size() && text.ends_with(ext))
    text.resize(text.size() - ext.size());
  return text;
}

PathResult path_dirname(std::string_view path) {
  if (path.empty())
    return empty_path();
  const fs::path trimmed = without_trailing_separators(from_utf8(path));
  // Only a root is left when this holds. It must be tested before parent_path(), which returns a
  // root unchanged and would make "/" its own parent.
  if (!trimmed.has_relative_path())
    return std::unexpected(fmt::format("path `{}` has no parent directory", path));
  // The trimming matters here as well: the parent of "a/b" is "a", but that of "a/b/" would be
  // "a/b".
  const fs::path parent = trimmed.parent_path();
  if (parent.empty())
    return std::string(".");
  return to_utf8(without_trailing_separators(parent));
}

PathResult path_extname(std::string_view path) {
  if (path.empty())
    return empty_path();
  const fs::path extension = without_trailing_separators(from_utf8(path)).filename().extension();
  // The extension comes with its dot; a lone dot ("b.") is no extension.
  if (extension.native().size() <= 1)
    return std::unexpected(fmt::format("path `{}` has no extension", path));
  // The check above leaves at least one character after the dot, and the dot is one byte in UTF-8,
  // so the result is not empty.
  return to_utf8(extension).substr(1);
}

bool path_is_absolute(std::string_view path) {
  return from_utf8(path).is_absolute();
}

std::string path_join(std::span<const std::string> parts) {
  fs::path::string_type text;
  for (const std::string& part : parts) {
    if (part.empty())
      continue;
    // A separator goes in only after existing text, so a first part "b" does not become the
    // absolute "/b". Joining as text also keeps what precedes an absolute part: on POSIX "a" and
    // "/b" make "a//b", which normalising folds to "a/b".
    if (!text.empty() && !is_separator(text.back()))
      text += fs::path::preferred_separator;
    text += from_utf8(part).native();
  }
  return normal_text(fs::path(std::move(text)));
}

std::string path_normalize(std::string_view path) {
  return normal_text(from_utf8(path));
}

std::string path_resolve(const fs::path& base, std::span<const std::string> parts) {
  // From "/home/u" the parts "x" and "../y" build "/home/u/x/../y", which normalises to
  // "/home/u/y".
  fs::path result = base;
  for (const std::string& part : parts) {
    if (!part.empty())
      result /= from_utf8(part);
  }
  // Trimming follows normalising because the folding can itself leave a separator: "/a/b/.."
  // becomes "/a/".
  return to_utf8(without_trailing_separators(result.lexically_normal()));
}

std::expected<BaseDirectory, std::string> parse_base_directory(const json& value) {
  if (value.is_number_integer()) {
    // Signed or unsigned, whichever way the JSON reader stored it.
    const bool in_table = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::size(kBaseDirectories)
                              : value.get<std::int64_t>() <= std::ssize(kBaseDirectories);
    // Numbers count from 1 and the array from 0, so 3 picks index 2, AppCache. The upper bound was
    // tested first, in the number's own signedness, so a huge unsigned value is ruled out before
    // this signed read could turn it negative.
    if (in_table && value.get<std::int64_t>() >= 1)
      return kBaseDirectories[value.get<std::size_t>() - 1].directory;
    return std::unexpected(fmt::format("unknown base directory `{}`", value.dump()));
  }
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (const BaseDirectoryName& entry : kBaseDirectories) {
      if (entry.name == name)
        return entry.directory;
    }
    return std::unexpected(fmt::format("unknown base directory `{}`", name));
  }
  return std::unexpected(fmt::format("expected a base directory number or name, found {}",
                                     describe_json_value(value)));
}

PathResult base_directory_path(BaseDirectory directory, std::string_view identifier) {
  using platform::KnownFolder;
  // Used in error messages only; "?" stands for a value that has no table entry.
  std::string_view name = "?";
  for (const BaseDirectoryName& entry : kBaseDirectories) {
    if (entry.directory == directory)
      name = entry.name;
  }
  auto lookup = [name](Result<fs::path> found) -> std::expected<fs::path, std::string> {
    if (!found.has_value())
      return std::unexpected(
          fmt::format("cannot find the `{}` folder: {}", name, found.error().message));
    return *found;
  };
  auto app_folder = [&](KnownFolder kind) -> std::expected<fs::path, std::string> {
    // Appending an empty identifier would give the parent folder itself, which is not the
    // application's own, so it is refused before the system is asked.
    if (identifier.empty())
      return std::unexpected(fmt::format("cannot find the `{}` folder: no identifier", name));
    auto parent = lookup(platform::known_folder(kind));
    if (!parent.has_value())
      return parent;
    return *parent / from_utf8(identifier);
  };

  std::expected<fs::path, std::string> found;
  switch (directory) {
    case BaseDirectory::AppData:
      found = app_folder(KnownFolder::Data);
      break;
    case BaseDirectory::AppLocalData:
      found = app_folder(KnownFolder::LocalData);
      break;
    case BaseDirectory::AppCache:
      found = app_folder(KnownFolder::Cache);
      break;
    case BaseDirectory::AppConfig:
      found = app_folder(KnownFolder::Config);
      break;
    case BaseDirectory::AppLog:
      // The parts are local data folder, identifier, then "logs". A failed lookup is left as it is
      // for the check after the switch, since an error holds no path to append to.
      found = app_folder(KnownFolder::LocalData);
      if (found.has_value())
        *found /= "logs";
      break;
    case BaseDirectory::Cache:
      found = lookup(platform::known_folder(KnownFolder::Cache));
      break;
    case BaseDirectory::Config:
      found = lookup(platform::known_folder(KnownFolder::Config));
      break;
    case BaseDirectory::Data:
      found = lookup(platform::known_folder(KnownFolder::Data));
      break;
    case BaseDirectory::LocalData:
      found = lookup(platform::known_folder(KnownFolder::LocalData));
      break;
    case BaseDirectory::Document:
      found = lookup(platform::known_folder(KnownFolder::Documents));
      break;
    case BaseDirectory::Download:
      found = lookup(platform::known_folder(KnownFolder::Downloads));
      break;
    case BaseDirectory::Home:
      found = lookup(platform::known_folder(KnownFolder::Home));
      break;
    case BaseDirectory::Temp:
      found = lookup(platform::known_folder(KnownFolder::Temp));
      break;
    case BaseDirectory::Resource:
    case BaseDirectory::Executable:
      found = lookup(platform::executable_path());
      if (found.has_value())
        found = found->parent_path();
      break;
  }
  if (!found.has_value())
    return std::unexpected(found.error());
  return to_utf8(*found);
}

PathResult resolve_directory(BaseDirectory directory, std::string_view identifier,
                             std::string_view path) {
  auto base = base_directory_path(directory, identifier);
  // Without a `path` the folder is returned just as it was found, skipping the normalising that
  // path_join does.
  if (!base.has_value() || path.empty())
    return base;
  const std::string parts[] = {std::move(*base), std::string(path)};
  return path_join(parts);
}

namespace {

using PathBody =
    std::function<CommandReply(const CommandContext&, const CommandArgs&, const json& args)>;

// The handler runs after this function has returned, so it owns both the name and the body. The
// body also gets the raw JSON, which the commands taking an array or a number-or-name argument
// read themselves.
Command path_command(std::string name, PathBody body) {
  return Command{name, CommandMode::Sync,
                 [name, body = std::move(body)](const CommandContext& context, const json& args)
                     -> CommandReply { return body(context, CommandArgs(name, args), args); }};
}

CommandReply reply(const PathResult& result) {
  if (!result.has_value())
    return std::unexpected(result.error());
  return json_text(json(*result));
}

// {paths: ["a", "b", ...]}
ArgResult<std::vector<std::string>> read_paths(std::string_view command, const json& args) {
  const auto fail_with = [command](std::string reason) {
    return std::unexpected(invalid_args_text("paths", command, reason));
  };
  if (!args.is_object())
    return fail_with(invalid_type_reason(args, "a map"));
  const auto found = args.find("paths");
  if (found == args.end())
    return fail_with(fmt::format("command {} missing required key paths", command));
  if (!found->is_array())
    return fail_with(invalid_type_reason(*found, "a sequence"));
  std::vector<std::string> parts;
  // One element that is not a string fails the whole command, so no path is built from part of a
  // list. An empty array passes: join then gives "." and resolve the current folder.
  for (const json& part : *found) {
    if (!part.is_string())
      return fail_with(invalid_type_reason(part, "a string"));
    parts.push_back(part.get<std::string>());
  }
  return parts;
}

// {directory: 3} or {directory: "AppConfig"}
ArgResult<BaseDirectory> read_directory(const json& args) {
  const auto fail_with = [](std::string reason) {
    return std::unexpected(invalid_args_text("directory", "resolve_directory", reason));
  };
  if (!args.is_object())
    return fail_with(invalid_type_reason(args, "a map"));
  const auto found = args.find("directory");
  if (found == args.end())
    return fail_with("command resolve_directory missing required key directory");
  // A fractional number such as 3.0 is refused here too. Only integers and strings go on to
  // parse_base_directory, whose own type error is therefore not reached from this command.
  if (!found->is_number_integer() && !found->is_string())
    return fail_with(invalid_type_reason(*found, "a base directory number or name"));
  return parse_base_directory(*found);
}

// The one-path commands: {path} in, a path or an error out.
Command single_path_command(std::string name, PathResult (*operation)(std::string_view)) {
  return path_command(
      std::move(name), [operation](const CommandContext&, const CommandArgs& args, const json&) {
        auto path = args.required_string("path");
        return path.has_value() ? reply(operation(*path)) : std::unexpected(path.error());
      });
}

}  // namespace

Facility path_facility(const AppConfig& config) {
  Facility facility{.name = "path", .commands = {}, .init = {}};
  auto& commands = facility.commands;
  commands.push_back(path_command(
      "basename", [](const CommandContext&, const CommandArgs& args, const json&) -> CommandReply {
        auto path = args.required_string("path");
        if (!path.has_value())
          return std::unexpected(path.error());
        auto ext = args.optional_string("ext");
        if (!ext.has_value())
          return std::unexpected(ext.error());
        return reply(path_basename(*path, ext->value_or("")));
      }));
  commands.push_back(single_path_command("dirname", path_dirname));
  commands.push_back(single_path_command("extname", path_extname));
  // path_normalize cannot report an error and returns a plain string; the lambda lifts it to
  // PathResult, the return type the function pointer asks for.
  commands.push_back(single_path_command(
      "normalize", [](std::string_view path) -> PathResult { return path_normalize(path); }));
  commands.push_back(
      path_command("is_absolute",
                   [](const CommandContext&, const CommandArgs& args, const json&) -> CommandReply {
                     auto path = args.required_string("path");
                     if (!path.has_value())
                       return std::unexpected(path.error());
                     return json_text(json(path_is_absolute(*path)));
                   }));
  commands.push_back(path_command(
      "join", [](const CommandContext&, const CommandArgs&, const json& raw) -> CommandReply {
        auto parts = read_paths("join", raw);
        return parts.has_value() ? reply(path_join(*parts)) : std::unexpected(parts.error());
      }));
  commands.push_back(path_command(
      "resolve", [](const CommandContext&, const CommandArgs&, const json& raw) -> CommandReply {
        auto parts = read_paths("resolve", raw);
        if (!parts.has_value())
          return std::unexpected(parts.error());
        // Read on each call, so a relative part follows the process when its current folder
        // changes.
        auto here = platform::current_dir();
        if (!here.has_value())
          return std::unexpected("cannot read the current folder: " + here.error().message);
        return reply(path_resolve(*here, *parts));
      }));
  commands.push_back(path_command(
      "resolve_directory",
      [&config](const CommandContext&, const CommandArgs& args, const json& raw) -> CommandReply {
        // The two arguments take different routes, `directory` through the raw JSON and `path`
        // through CommandArgs. An absent `path` becomes empty text, which selects the folder
        // itself.
        auto directory = read_directory(raw);
        if (!directory.has_value())
          return std::unexpected(directory.error());
        auto path = args.optional_string("path");
        if (!path.has_value())
          return std::unexpected(path.error());
        return reply(resolve_directory(*directory, config.identifier, path->value_or("")));
      }));
  return facility;
}

}  // namespace velmora::host
