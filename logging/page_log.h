#pragma once

// The page log command ("plugin:log|log"): a page writes one record through
// the process-wide logger, whose maximum level still applies.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::logging {

// Arguments: `level` 1..5 (TRACE..ERROR), `message` string, and optionally
// `location`, `file` (strings), `line` (unsigned 32-bit) and `keyValues`
// (object of strings), each of which may also be null. The target is
// "webview", or "webview::{location}". Replies null; arguments that do not fit
// give the bridge's "invalid args `{key}` for command `log`: {reason}" text
// and write nothing. Any thread.
[[nodiscard]] std::expected<nlohmann::json, std::string> page_log_command(
    const nlohmann::json& args);

}  // namespace velmora::logging
