#pragma once

// Reads JSON text from outside (a release manifest) into an ordered value:
// object members keep the order they came in, in time that grows linearly
// with their number. A member name given twice keeps its first place and
// takes the last value, as nlohmann's own ordered reader does; that reader
// looks every name up by scanning, so a manifest of many members took time
// growing with their square. Depth-limited like host/json_input.h, with the
// same messages. Pure code, any thread.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/json_input.h"
#include "platform/error.h"

namespace velmora::update {

[[nodiscard]] Result<nlohmann::ordered_json> read_ordered_json(
    std::string_view text, std::size_t max_depth = host::kMaxJsonDepth);

}  // namespace velmora::update
