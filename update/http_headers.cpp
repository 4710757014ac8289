/*
 * Checks header names and values and edits a header list by name. set_header validates both parts
 * before it touches the list, so a refused pair leaves the list as it was. It shares its name
 * comparison with has_header, so the two agree on what counts as the same header.
 */
#include "update/http_headers.h"

#include <algorithm>
#include <cstring>

namespace velmora::update {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  // strchr also finds the terminating NUL of its set, hence the separate test for '\0'.
  const auto is_tchar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  };
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and look like a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

Result<void> set_header(HeaderList& headers, std::string name, std::string value) {
  if (!is_valid_header_name(name))
    return fail("invalid HTTP header name");
  if (!is_valid_header_value(value))
    return fail("failed to parse header value");
  // Must run before name is moved from. A replaced header goes to the end of the list, not to its
  // old place.
  std::erase_if(headers, [&](const auto& pair) { return equal_ignoring_case(pair.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
  return {};
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& pair) { return equal_ignoring_case(pair.first, name); });
}

}  // namespace velmora::update
