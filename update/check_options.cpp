/*
 * Turns the page's loose JSON arguments into typed options and fills in the endpoint templates.
 * Reading runs in two passes: the first settles the JSON types, the second the contents, so a
 * `proxy` of the wrong type is reported ahead of a bad header name. The first failure ends the
 * reading. Filling is plain text replacement and has no failure of its own.
 */
#include "update/check_options.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "update/json_fields.h"

namespace velmora::update {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// Puts the argument's key in front of a reason that does not name it. Only type errors pass
// through here; content errors keep their own text.
std::unexpected<Error> invalid_arg(std::string_view key, std::string_view reason) {
  return fail(fmt::format("invalid args `{}` for command `check`: {}", key, reason));
}

}  // namespace

// Stops at the first bad element, so a partial list is never returned. An empty array gives an
// empty list, and a repeated name stays as two pairs. [["A"]] fails with "invalid length 1,
// expected a tuple of size 2".
Result<std::vector<std::pair<std::string, std::string>>> read_header_pairs(const json& value) {
  if (!value.is_array())
    return fail(jf::invalid_type(value, "a sequence"));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const json& pair : value) {
    if (!pair.is_array())
      return fail(jf::invalid_type(pair, "a tuple of size 2"));
    if (pair.size() != 2)
      return fail(fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
    auto name = jf::as_string(pair[0]);
    if (!name)
      return std::unexpected(name.error());
    auto text = jf::as_string(pair[1]);
    if (!text)
      return std::unexpected(text.error());
    pairs.emplace_back(std::move(*name), std::move(*text));
  }
  return pairs;
}

namespace {

const json* present(const json& args, std::string_view key) {
  const json* member = jf::find(args, {key});
  return member != nullptr && !member->is_null() ? member : nullptr;
}

std::string percent_encode_version(std::string_view version) {
  std::string out;
  for (const char c : version) {
    // Where plain char is signed, a byte such as 0xC3 would be negative without the cast.
    // "1.2.0+5" becomes "1.2.0%2B5".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '+') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The search resumes behind the inserted text, so a value that contains the placeholder cannot
// keep the loop going. `from` must not be empty, as an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<CheckOptions> read_check_options(const json& args) {
  static const json kNoArgs = json::object();
  // Both branches are const lvalues of one type, so the reference binds without copying the
  // arguments.
  const json& object = args.is_null() ? kNoArgs : args;
  if (!object.is_object())
    return invalid_arg("args", jf::invalid_type(object, "a map").message);

  std::vector<std::pair<std::string, std::string>> pairs;
  if (const json* value = present(object, "headers")) {
    auto read = read_header_pairs(*value);
    if (!read)
      return invalid_arg("headers", read.error().message);
    pairs = std::move(*read);
  }
  std::optional<std::uint64_t> timeout_ms;
  if (const json* value = present(object, "timeout")) {
    auto read = jf::as_u64(*value);
    if (!read)
      return invalid_arg("timeout", read.error().message);
    timeout_ms = *read;
  }
  std::optional<std::string> proxy_text;
  if (const json* value = present(object, "proxy")) {
    auto read = jf::as_string(*value);
    if (!read)
      return invalid_arg("proxy", read.error().message);
    proxy_text = std::move(*read);
  }
  CheckOptions out;
  if (const json* value = present(object, "target")) {
    auto read = jf::as_string(*value);
    if (!read)
      return invalid_arg("target", read.error().message);
    out.target = std::move(*read);
  }

  for (auto& [name, text] : pairs) {
    auto added = set_header(out.headers, std::move(name), std::move(text));
    if (!added)
      return std::unexpected(added.error());
  }
  if (timeout_ms.has_value()) {
    // The count is signed: 18446744073709551615 would turn into -1, which the HTTP client takes as
    // an immediate time-out. Capped here, it becomes 9223372036854775807. Zero stays zero and does
    // time out at once.
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    out.timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout_ms, kLimit)));
  }
  if (proxy_text.has_value()) {
    // Only the URL's syntax is settled here; HttpClient::build decides later whether the scheme is
    // supported.
    auto proxy = Url::parse(*proxy_text);
    if (!proxy)
      return std::unexpected(proxy.error());
    out.proxy = std::move(*proxy);
  }
  return out;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view version,
                          std::string_view target, std::string_view arch,
                          std::string_view installer_kind) {
  const std::string encoded_version = percent_encode_version(version);
  // The rows hold views, so `encoded_version` must outlive the table. Both spellings are listed
  // because one endpoint may mix them.
  const std::pair<std::string_view, std::string_view> replacements[] = {
      {"%7B%7Bcurrent_version%7D%7D", encoded_version},
      {"%7B%7Btarget%7D%7D", target},
      {"%7B%7Barch%7D%7D", arch},
      {"%7B%7Bbundle_type%7D%7D", installer_kind},
      {"{{current_version}}", encoded_version},
      {"{{target}}", target},
      {"{{arch}}", arch},
      {"{{bundle_type}}", installer_kind},
  };
  std::string text(endpoint);
  for (const auto& [placeholder, value] : replacements) replace_all(text, placeholder, value);
  return text;
}

}  // namespace velmora::update
