#pragma once

// JSON from outside the program (page arguments, release manifests) is read
// here and nowhere else: one parse, a limit on nesting depth, and every
// failure (syntax, a number too large for a double, too deep) as an error
// value instead of an exception. Code that later walks a value recursively
// (dump, readers) can rely on the depth limit. Pure code, any thread.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace velmora::host {

// Deep enough for any real argument object or manifest, shallow enough that
// recursive walks stay far from the smallest stack we run on (1 MiB).
inline constexpr std::size_t kMaxJsonDepth = 128;

// The message names the position and the reason, e.g. "number overflow
// parsing '1e999'" or "nesting deeper than 128 levels at byte 129".
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text,
                                                std::size_t max_depth = kMaxJsonDepth);
// The same, keeping object members in the order they came.
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json(
    std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace velmora::host
