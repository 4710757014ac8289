#pragma once

// JSON from outside the program (page arguments, release manifests) is read
// here and nowhere else: one parse, a limit on nesting depth, and every
// failure (syntax, a number too large for a double, too deep) as an error
// value instead of an exception. Code that later walks a value recursively
// (dump, readers) can rely on the depth limit. Pure code, any thread.

#include <cstddef>
#include <optional>
#include <string>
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

// A JSON text that fails to parse because a string holds a lone surrogate
// escape (backslash-u D800 to DFFF alone: what JavaScript's JSON.stringify
// writes for a string that is not Unicode text): the member of the top-level
// object it lies in ("" when it lies elsewhere or in a member's name) and the
// escape as written. None for any other text.
struct LoneSurrogate {
  std::string member;
  std::string escape;
};
[[nodiscard]] std::optional<LoneSurrogate> find_lone_surrogate(std::string_view text);

}  // namespace velmora::host
