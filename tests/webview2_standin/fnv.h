#pragma once

// 64-bit FNV-1a as 16 hexadecimal digits: how the stand-in's journal names a
// body too long to keep whole, and how a test checks it.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::standin {

[[nodiscard]] inline std::string fnv(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace velmora::standin
