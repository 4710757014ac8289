/*
 * Looks up members of a JSON object and converts them without coercion, so 5 is refused where "5"
 * is wanted. The member readers locate a value through find and hand it to the as_ readers, which
 * check the type before calling get, because get throws on a mismatched string or boolean.
 * Failures travel back as Result errors, and no state is kept between calls.
 */
#include "update/json_fields.h"

#include <fmt/format.h>

#include "host/command_args.h"

namespace velmora::update::json_fields {

using nlohmann::json;

Error invalid_type(const json& value, std::string_view expected) {
  return Error::text(host::invalid_type_reason(value, expected));
}

// The order of `names` sets the priority: with {"version", "name"} and both present, "version"
// wins. A member holding null counts as found. The pointer refers into `object`, so it must not
// outlive it.
const json* find(const json& object, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto it = object.find(name); it != object.end())
      return &*it;
  }
  return nullptr;
}

Result<std::string> as_string(const json& value) {
  if (!value.is_string())
    return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const json& value) {
  if (!value.is_boolean())
    return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> as_u64(const json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  // Without this branch get would wrap a negative number: -1 would become 18446744073709551615. A
  // float such as 1.0 is no integer here and gets the type error below.
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: {}, expected u64", host::describe_json_value(value)));
  }
  return fail(invalid_type(value, "u64"));
}

Result<std::vector<std::string>> as_string_list(const json& value) {
  if (!value.is_array())
    return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const json& item : value) {
    auto text = as_string(item);
    if (!text)
      return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::string> required_string(const json& object,
                                    std::initializer_list<std::string_view> names) {
  const json* member = find(object, names);
  if (member == nullptr)
    return fail(fmt::format("missing field `{}`", *names.begin()));
  return as_string(*member);
}

Result<std::optional<std::string>> optional_string(const json& object,
                                                   std::initializer_list<std::string_view> names) {
  const json* member = find(object, names);
  if (member == nullptr || member->is_null())
    return std::optional<std::string>{};
  auto text = as_string(*member);
  if (!text)
    return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<bool> optional_bool(const json& object, std::initializer_list<std::string_view> names,
                           bool fallback) {
  const json* member = find(object, names);
  if (member == nullptr)
    return fallback;
  return as_bool(*member);
}

}  // namespace velmora::update::json_fields
