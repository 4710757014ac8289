#pragma once

// A path as a run of bytes, for names that are not Unicode text: a page gets
// them and hands them back unchanged, so every file it was given can be
// opened again. POSIX: the name's own bytes. Windows: its UTF-16 code units
// written as WTF-8 (UTF-8 that also writes a lone surrogate as three bytes,
// ED A0 80 to ED BF BF). A name that is valid UTF-8 this way is Unicode text.
// Pure code, any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The bytes of `path` (see above).
[[nodiscard]] std::string path_bytes(const std::filesystem::path& path);
// The path whose bytes are `bytes`; none on Windows when they are not WTF-8.
[[nodiscard]] std::optional<std::filesystem::path> path_from_bytes(std::string_view bytes);

// Whether `bytes` is UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);
// `bytes` with every byte that is not part of a UTF-8 character (and each
// WTF-8 surrogate) shown as U+FFFD: text for showing, never for opening.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// UTF-16 code units, lone surrogates included, as WTF-8, and back; back is
// none for bytes that are not WTF-8 (or that write a surrogate pair as two
// three-byte surrogates, which WTF-8 forbids).
[[nodiscard]] std::string wtf8_from_utf16(std::u16string_view units);
[[nodiscard]] std::optional<std::u16string> utf16_from_wtf8(std::string_view bytes);

}  // namespace velmora::platform
