/*
 * Converts names between UTF-16 and a UTF-8-like byte form that can also hold unpaired surrogates,
 * and tests or repairs bytes as strict UTF-8. The functions that read bytes step through them with
 * decode_at, which lets surrogates pass, so each caller decides: is_utf8 refuses them, lossy_utf8
 * replaces them and utf16_from_wtf8 keeps them as units. In the other direction, wtf8_from_utf16
 * joins surrogate pairs before encoding, so its output converts back to the same units.
 */
#include "platform/path_bytes.h"

#include <cstdint>

namespace velmora::platform {
namespace {

// One character of generalised UTF-8 at `at`: its code point (surrogates
// included) and length, or none for a byte that starts no well-formed one.
struct Decoded {
  char32_t code;
  std::size_t length;
};

// Needs `at` below bytes.size(), since the lead byte is read unchecked.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80)
    return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > bytes.size())
    return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80)
      return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Refuses overlong forms and values past Unicode's end: E0 80 80 gives 0, below 0x800, and F4 90
  // 80 80 gives 0x110000.
  if (code < least || code > 0x10ffff)
    return std::nullopt;
  return Decoded{code, length};
}

bool is_surrogate(char32_t code) {
  return code >= 0xd800 && code <= 0xdfff;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = decode_at(bytes, at);
    if (!decoded || is_surrogate(decoded->code))
      return false;
    at += decoded->length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = decode_at(bytes, at);
    if (!decoded || is_surrogate(decoded->code)) {
      out += "\xef\xbf\xbd";
      // A surrogate is skipped whole for one U+FFFD, a malformed byte alone: a cut-off E2 82
      // yields two.
      at += decoded ? decoded->length : 1;
      continue;
    }
    out.append(bytes.substr(at, decoded->length));
    at += decoded->length;
  }
  return out;
}

std::string wtf8_from_utf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t code = units[i];
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner
      // keeps its own value and becomes three bytes.
      code = 0x10000 + ((code - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    }
    append_utf8(out, code);
  }
  return out;
}

std::optional<std::u16string> utf16_from_wtf8(std::string_view bytes) {
  std::u16string out;
  bool after_high = false;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = decode_at(bytes, at);
    if (!decoded)
      return std::nullopt;
    const char32_t code = decoded->code;
    // A pair written as two surrogates would read back as another name.
    if (after_high && code >= 0xdc00 && code <= 0xdfff)
      return std::nullopt;
    // Holds for the next character only, so a low surrogate after anything but a high one is
    // accepted.
    after_high = code >= 0xd800 && code <= 0xdbff;
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(code);
    }
    at += decoded->length;
  }
  return out;
}

}  // namespace velmora::platform
