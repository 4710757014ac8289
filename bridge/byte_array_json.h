#pragma once

// Bytes as a JSON array of decimal numbers, the form in which a page receives
// a file: "[0,127,255]", "[]" when empty, no whitespace. Written straight into
// one string allocated once at its exact final size, without building a JSON
// value per byte: a 100 MB file costs its reply text and nothing more. Pure
// code, any thread; a large file is written by several threads at once.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::bridge {

// The exact length of byte_array_json(bytes).
[[nodiscard]] std::size_t byte_array_json_size(std::string_view bytes);

[[nodiscard]] std::string byte_array_json(std::string_view bytes);

// The same, written into `text` (its old content replaced); the allocation is
// reused when it is large enough.
void write_byte_array_json(std::string_view bytes, std::string& text);

namespace detail {
// The same, written by `pieces` threads (the calling one included); the
// public form picks the count from the size and the machine.
void write_byte_array_json(std::string_view bytes, std::string& text, std::size_t pieces);
}  // namespace detail

}  // namespace velmora::bridge
