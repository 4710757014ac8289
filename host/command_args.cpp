/*
 * Turns the JSON arguments of one page command into typed values, or into the error text the page
 * receives. A reader looks up the key's member, then hands its value to a type check, which
 * answers a wrong kind with "invalid type" and an out-of-range number with "invalid value". Errors
 * get their full wording where they arise and are passed up unchanged, so wrapping one again would
 * repeat the prefix. path_json and required_path are two ends of one format and must change
 * together.
 */
#include "host/command_args.h"

#include <limits>

#include <fmt/format.h>

#include "platform/path_bytes.h"
#include "platform/whole_file.h"

namespace velmora::host {

using nlohmann::json;

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Parsed non-negative numbers are stored as unsigned. Read as signed, 18446744073709551615
    // would be shown as -1.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string:
      // dump adds the quotes and escapes; the replace handler keeps a string with invalid UTF-8
      // from throwing while an error is being worded.
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Binary and discarded values, which parsed JSON text does not produce.
    default:
      return "value";
  }
}

std::string invalid_type_reason(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string CommandArgs::fail_text(std::string_view key, std::string_view reason) const {
  return invalid_args_text(key, m_command, reason);
}

ArgResult<const json*> CommandArgs::member(std::string_view key) const {
  // Checked ahead of the lookup, so even an optional key fails when the arguments are, say, an
  // array.
  if (!m_args.is_object())
    return std::unexpected(fail_text(key, invalid_type_reason(m_args, "a map")));
  const auto it = m_args.find(key);
  return it == m_args.end() ? nullptr : &*it;
}

ArgResult<const json*> CommandArgs::required_member(std::string_view key) const {
  auto found = member(key);
  // A member holding JSON null counts as present here: it passes, and the caller's type check
  // refuses it as "invalid type: null".
  if (found.has_value() && *found == nullptr) {
    return std::unexpected(
        fail_text(key, fmt::format("command {} missing required key {}", m_command, key)));
  }
  return found;
}

ArgResult<std::int64_t> CommandArgs::read_integer(std::string_view key, const json& value,
                                                  std::string_view expected, std::int64_t min,
                                                  std::int64_t max) const {
  // Must come first, since is_number_integer is also true for unsigned values, and one above
  // 2^63-1 would turn negative when read as signed. Only `max` is compared here, which relies on
  // callers passing `min` <= 0 and `max` >= 0. For i32, 3000000000 exceeds 2147483647 and gives
  // "invalid value: integer `3000000000`, expected i32".
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(max)) {
      return std::unexpected(fail_text(key, fmt::format("invalid value: {}, expected {}",
                                                        describe_json_value(value), expected)));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) {
      return std::unexpected(fail_text(key, fmt::format("invalid value: {}, expected {}",
                                                        describe_json_value(value), expected)));
    }
    return number;
  }
  // Floats end here even when whole: 5.0 is an invalid type, not 5.
  return std::unexpected(fail_text(key, invalid_type_reason(value, expected)));
}

ArgResult<std::string> CommandArgs::read_string(std::string_view key, const json& value) const {
  if (!value.is_string())
    return std::unexpected(fail_text(key, invalid_type_reason(value, "a string")));
  return value.get<std::string>();
}

ArgResult<std::int32_t> CommandArgs::read_i32(std::string_view key, const json& value) const {
  auto number = read_integer(key, value, "i32", std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
  if (!number.has_value())
    return std::unexpected(std::move(number.error()));
  return static_cast<std::int32_t>(*number);
}

ArgResult<std::string> CommandArgs::required_string(std::string_view key) const {
  auto found = required_member(key);
  if (!found.has_value())
    return std::unexpected(std::move(found.error()));
  return read_string(key, **found);
}

// An empty string is a value, not none.
ArgResult<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  return read_optional<std::string>(key,
                                    [&](const json& value) { return read_string(key, value); });
}

json path_json(const std::filesystem::path& path) {
  std::string bytes = platform::path_bytes(path);
  if (platform::is_utf8(bytes))
    return bytes;
  json numbers = json::array();
  // Without the cast, byte 0xFF would become -1 where char is signed, and required_path would
  // refuse it. The name "a" followed by 0xFF gives [97, 255].
  for (const char c : bytes) numbers.push_back(static_cast<unsigned char>(c));
  return {{"text", platform::lossy_utf8(bytes)}, {"bytes", std::move(numbers)}};
}

ArgResult<std::filesystem::path> CommandArgs::required_path(std::string_view key,
                                                            std::string& shown) const {
  auto found = required_member(key);
  if (!found.has_value())
    return std::unexpected(std::move(found.error()));
  const json& value = **found;
  if (value.is_string()) {
    shown = value.get<std::string>();
    return platform::path_from_utf8(shown);
  }
  if (!value.is_object())
    return std::unexpected(fail_text(key, invalid_type_reason(value, "a string")));
  // Only `bytes` decides the path; the incoming `text` is ignored, because its U+FFFD marks have
  // lost the original bytes and would name another file.
  const auto bytes_member = value.find("bytes");
  if (bytes_member == value.end() || !bytes_member->is_array()) {
    return std::unexpected(
        fail_text(key, invalid_type_reason(value, "a string, or a path as {text, bytes}")));
  }
  std::string bytes;
  for (const json& number : *bytes_member) {
    // The type test guards the reads after it, as get throws on a non-number and would cut 1.5
    // down to 1. Unsigned values from 2^63 up wrap to negative and so fail the lower bound.
    if (!number.is_number_integer() || number.get<std::int64_t>() < 0 ||
        number.get<std::int64_t>() > 255) {
      return std::unexpected(fail_text(
          key, fmt::format("invalid value: `bytes` holds {}, expected numbers from 0 to 255",
                           describe_json_value(number))));
    }
    bytes += static_cast<char>(number.get<std::int64_t>());
  }
  auto path = platform::path_from_bytes(bytes);
  if (!path.has_value()) {
    return std::unexpected(
        fail_text(key, "invalid value: `bytes` are not the bytes of a path on this system"));
  }
  // Made from the bytes rather than taken from the page's `text`, so messages name the path really
  // used. The errors above leave `shown` untouched.
  shown = platform::lossy_utf8(bytes);
  return std::move(*path);
}

ArgResult<std::int32_t> CommandArgs::required_i32(std::string_view key) const {
  auto found = required_member(key);
  if (!found.has_value())
    return std::unexpected(std::move(found.error()));
  return read_i32(key, **found);
}

ArgResult<std::optional<std::int32_t>> CommandArgs::optional_i32(std::string_view key) const {
  return read_optional<std::int32_t>(key, [&](const json& value) { return read_i32(key, value); });
}

ArgResult<std::optional<std::uint32_t>> CommandArgs::optional_u32(std::string_view key) const {
  return read_optional<std::uint32_t>(key, [&](const json& value) -> ArgResult<std::uint32_t> {
    // The u32 maximum, 4294967295, fits in the signed 64-bit range read_integer works in, so the
    // cast below loses nothing.
    auto number = read_integer(key, value, "u32", 0, std::numeric_limits<std::uint32_t>::max());
    if (!number.has_value())
      return std::unexpected(std::move(number.error()));
    return static_cast<std::uint32_t>(*number);
  });
}

ArgResult<std::optional<std::uint64_t>> CommandArgs::optional_u64(std::string_view key) const {
  // Does not use read_integer, whose signed `max` cannot express values above 2^63-1.
  return read_optional<std::uint64_t>(key, [&](const json& value) -> ArgResult<std::uint64_t> {
    // A value built in code rather than parsed may hold a non-negative number as signed.
    if (value.is_number_unsigned() ||
        (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
      return value.get<std::uint64_t>();
    }
    // Only negative integers are left by now: -1 is an invalid value, while 1.5 falls through to
    // invalid type.
    if (value.is_number_integer()) {
      return std::unexpected(fail_text(
          key, fmt::format("invalid value: {}, expected u64", describe_json_value(value))));
    }
    return std::unexpected(fail_text(key, invalid_type_reason(value, "u64")));
  });
}

ArgResult<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  return read_optional<bool>(key, [&](const json& value) -> ArgResult<bool> {
    // No conversion is tried: 0, 1 and "true" are refused.
    if (!value.is_boolean())
      return std::unexpected(fail_text(key, invalid_type_reason(value, "a boolean")));
    return value.get<bool>();
  });
}

}  // namespace velmora::host
