#pragma once

// Typed reads of JSON object members with the messages a strict JSON reader
// gives ("missing field `pubkey`", "invalid type: integer `5`, expected a
// string"). Shared by the settings, manifest and argument readers so every
// rejection reads the same way.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace velmora::update::json_fields {

// "invalid type: {value described}, expected {expected}", worded by
// host/command_args.h so page arguments and files read the same way.
[[nodiscard]] Error invalid_type(const nlohmann::json& value, std::string_view expected);

// The first of `names` present in `object`, or null. `object` must be an object.
[[nodiscard]] const nlohmann::json* find(const nlohmann::json& object,
                                         std::initializer_list<std::string_view> names);

[[nodiscard]] Result<std::string> as_string(const nlohmann::json& value);
[[nodiscard]] Result<bool> as_bool(const nlohmann::json& value);
[[nodiscard]] Result<std::uint64_t> as_u64(const nlohmann::json& value);
[[nodiscard]] Result<std::vector<std::string>> as_string_list(const nlohmann::json& value);

// A member that must be present and a string; missing names the first name.
[[nodiscard]] Result<std::string> required_string(const nlohmann::json& object,
                                                  std::initializer_list<std::string_view> names);
// Absent or null gives none.
[[nodiscard]] Result<std::optional<std::string>> optional_string(
    const nlohmann::json& object, std::initializer_list<std::string_view> names);
// Absent gives `fallback`; null is a type error, as for any non-boolean.
[[nodiscard]] Result<bool> optional_bool(const nlohmann::json& object,
                                         std::initializer_list<std::string_view> names,
                                         bool fallback);

}  // namespace velmora::update::json_fields
