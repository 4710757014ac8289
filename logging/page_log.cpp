/*
 * Turns a page's JSON arguments into a log record and dispatches it. page_log_command() runs one
 * reader per argument and returns the first error, so nothing is logged unless all of them fit.
 * The readers look keys up through find() and build their error texts with invalid() and
 * wrong_type(). The record only views its strings, which live in the arguments or in locals of the
 * command until dispatch() returns.
 */
#include "logging/page_log.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"

namespace velmora::logging {

namespace {

using Json = nlohmann::json;

std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) {
  return std::unexpected(fmt::format("invalid args `{}` for command `log`: {}", key, reason));
}

// Never throws, even for strings that are not valid UTF-8.
std::string show(const Json& value) {
  // An indent of -1 keeps the dump on one line, and `replace` substitutes U+FFFD for bad bytes
  // where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::unexpected<std::string> wrong_type(std::string_view key, const Json& value,
                                        std::string_view expected) {
  // A level of 2.5 reads "invalid type: number 2.5, expected an integer from 1 to 5".
  return invalid(key, fmt::format("invalid type: {} {}, expected {}", value.type_name(),
                                  show(value), expected));
}

// Null when the key is absent.
const Json* find(const Json& args, std::string_view key) {
  // Arguments that are not an object count as having no keys, so the command then fails on the
  // missing level.
  if (!args.is_object())
    return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::expected<Level, std::string> read_level(const Json& args) {
  const Json* value = find(args, "level");
  if (value == nullptr)
    return invalid("level", "command log missing required key level");
  if (!value->is_number_integer())
    return wrong_type("level", *value, "an integer from 1 to 5");
  // Subtracting 1 first lets one comparison cover both ends: an unsigned 0 wraps to the largest
  // value and fails, while 1 to 5 become 0 to 4. Signed values need both tests.
  const bool in_range = value->is_number_unsigned()
                            ? value->get<std::uint64_t>() - 1 < 5
                            : value->get<std::int64_t>() >= 1 && value->get<std::int64_t>() <= 5;
  if (!in_range) {
    return invalid("level",
                   fmt::format("invalid value: {}, expected one of: 1, 2, 3, 4, 5", show(*value)));
  }
  // Pages count upwards with severity, the facade downwards with verbosity.
  return static_cast<Level>(6 - value->get<int>());
}

std::expected<std::optional<std::string_view>, std::string> read_optional_string(
    const Json& args, std::string_view key) {
  const Json* value = find(args, key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  if (!value->is_string())
    return wrong_type(key, *value, "a string");
  // A view into `args`, not a copy: it is valid only while the arguments live unchanged.
  return std::string_view(value->get_ref<const std::string&>());
}

std::expected<std::optional<std::uint32_t>, std::string> read_line(const Json& args) {
  const Json* value = find(args, "line");
  if (value == nullptr || value->is_null())
    return std::nullopt;
  if (!value->is_number_integer()) {
    return wrong_type("line", *value, "an unsigned 32-bit integer");
  }
  // Parsed JSON stores non-negative integers as unsigned, values built in
  // code as signed: both kinds are read.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned number.
  const bool fits = value->is_number_unsigned()
                        ? value->get<std::uint64_t>() <= kMax
                        : value->get<std::int64_t>() >= 0 &&
                              static_cast<std::uint64_t>(value->get<std::int64_t>()) <= kMax;
  if (!fits) {
    return invalid("line", fmt::format("invalid value: {}, expected an unsigned 32-bit integer",
                                       show(*value)));
  }
  // Lossless after the range check, whichever way the number was stored.
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

std::expected<std::vector<KeyValue>, std::string> read_key_values(const Json& args) {
  std::vector<KeyValue> pairs;
  const Json* value = find(args, "keyValues");
  if (value == nullptr || value->is_null())
    return pairs;
  if (!value->is_object())
    return wrong_type("keyValues", *value, "a map of strings");
  // One value that is not a string rejects the whole map; the pairs gathered so far are discarded.
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) {
      return wrong_type("keyValues", item, fmt::format("a string for key {:?}", key));
    }
    pairs.push_back(KeyValue{key, item.get<std::string>()});
  }
  return pairs;
}

}  // namespace

std::expected<nlohmann::json, std::string> page_log_command(const nlohmann::json& args) {
  const auto level = read_level(args);
  if (!level.has_value())
    return std::unexpected(level.error());
  const auto message = read_optional_string(args, "message");
  if (!message.has_value())
    return std::unexpected(message.error());
  // A null message ends up here as well, because the reader treats null like an absent key.
  if (!message->has_value())
    return invalid("message", "command log missing required key message");
  const auto location = read_optional_string(args, "location");
  if (!location.has_value())
    return std::unexpected(location.error());
  const auto file = read_optional_string(args, "file");
  if (!file.has_value())
    return std::unexpected(file.error());
  const auto line = read_line(args);
  if (!line.has_value())
    return std::unexpected(line.error());
  const auto key_values = read_key_values(args);
  if (!key_values.has_value())
    return std::unexpected(key_values.error());

  // Kept in a named local because the record holds only a view of it. A location of "main.js:3"
  // gives "webview::main.js:3"; an empty one still adds the "::".
  const std::string target =
      location->has_value() ? fmt::format("webview::{}", **location) : std::string("webview");
  dispatch(Record{.level = *level,
                  .target = target,
                  .message = **message,
                  .file = file->value_or(std::string_view()),
                  .line = *line,
                  .key_values = *key_values});
  // Converts to a JSON null, also when the record was dropped for its level.
  return nullptr;
}

}  // namespace velmora::logging
