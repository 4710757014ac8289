#pragma once

// The one reader of a page command's arguments. Every failure comes back as
// the full text the page gets, "invalid args `{key}` for command `{command}`:
// {reason}", where the reason is worded as a strict JSON reader words it
// ("invalid type: integer `5`, expected a string"), or, for a missing key,
// "command {command} missing required key {key}". Keys are case-sensitive;
// keys nobody asks for are ignored. An optional key that is absent or null
// reads as none. Pure code, any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::host {

template <class T>
using ArgResult = std::expected<T, std::string>;

// "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "map", "sequence".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

// "invalid type: {describe_json_value(value)}, expected {expected}".
[[nodiscard]] std::string invalid_type_reason(const nlohmann::json& value,
                                              std::string_view expected);

// "invalid args `{key}` for command `{command}`: {reason}".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);

// How a path travels to a page and back (a dropped file's path, the
// `filePath` of read_local_dicom_file). A name that is Unicode text is its
// plain string. Any other name (POSIX bytes that are not UTF-8; a Windows
// name with a lone surrogate) is {"text": ..., "bytes": [...]}: `text` shows
// it with U+FFFD where it is not text, `bytes` is platform::path_bytes, each
// 0-255. The page hands either form back unchanged.
[[nodiscard]] nlohmann::json path_json(const std::filesystem::path& path);

// Reads the members of one call's argument object. Keeps references to
// `command` and `args`: both must outlive the reader.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : m_command(command), m_args(args) {}

  [[nodiscard]] ArgResult<std::string> required_string(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::string>> optional_string(std::string_view key) const;
  // A path in either form of path_json. Its text, for messages, comes back in `shown`.
  [[nodiscard]] ArgResult<std::filesystem::path> required_path(std::string_view key,
                                                               std::string& shown) const;
  // Whole numbers from -2^31 to 2^31-1; fractions, floats and anything out of
  // range are refused.
  [[nodiscard]] ArgResult<std::int32_t> required_i32(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<bool>> optional_bool(std::string_view key) const;

 private:
  // The member, or null when absent. Fails when the arguments are not an object.
  [[nodiscard]] ArgResult<const nlohmann::json*> member(std::string_view key) const;
  [[nodiscard]] ArgResult<const nlohmann::json*> required_member(std::string_view key) const;
  // Absent or null reads as none; anything else goes through `read`.
  template <class T, class Read>
  [[nodiscard]] ArgResult<std::optional<T>> read_optional(std::string_view key, Read read) const {
    auto found = member(key);
    if (!found.has_value())
      return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null())
      return std::optional<T>{};
    auto value = read(**found);
    if (!value.has_value())
      return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
  [[nodiscard]] ArgResult<std::string> read_string(std::string_view key,
                                                   const nlohmann::json& value) const;
  // A whole number within [min, max], `expected` naming the type ("i32").
  [[nodiscard]] ArgResult<std::int64_t> read_integer(std::string_view key,
                                                     const nlohmann::json& value,
                                                     std::string_view expected, std::int64_t min,
                                                     std::int64_t max) const;
  [[nodiscard]] ArgResult<std::int32_t> read_i32(std::string_view key,
                                                 const nlohmann::json& value) const;
  [[nodiscard]] std::string fail_text(std::string_view key, std::string_view reason) const;

  std::string_view m_command;
  const nlohmann::json& m_args;
};

}  // namespace velmora::host
