#pragma once

// Request headers as name/value pairs in sending order, with the checks an
// HTTP library applies before a header may go on the wire.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace velmora::update {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A token: one or more of the letters, digits and !#$%&'*+-.^_`|~
[[nodiscard]] bool is_valid_header_name(std::string_view name);
// Any bytes but control characters other than tab (so no CR, LF, NUL) and DEL.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// Checks the pair ("invalid HTTP header name" / "failed to parse header
// value"), then replaces every earlier pair of the same name (names compare
// case-insensitively) or appends it.
[[nodiscard]] Result<void> set_header(HeaderList& headers, std::string name, std::string value);

[[nodiscard]] bool has_header(const HeaderList& headers, std::string_view name);

}  // namespace velmora::update
