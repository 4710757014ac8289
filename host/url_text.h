#pragma once

// The byte-level rules for reading text out of an address, shared by the
// bridge's command names and the asset paths (each decodes with rules of its
// own on top of these).

#include <cstddef>
#include <string_view>

namespace velmora::host {

// The value of one hexadecimal digit, or -1 when `c` is none.
[[nodiscard]] int hex_digit_value(char c);

// The length of the well-formed UTF-8 sequence that starts at `s[i]`, or 0
// when none does: overlong forms, surrogates, code points above U+10FFFF and
// cut-off sequences are not well-formed.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

[[nodiscard]] bool valid_utf8(std::string_view s);

}  // namespace velmora::host
