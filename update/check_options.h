#pragma once

// The page's arguments to the release check, read and validated before any
// request is made.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "update/http_headers.h"
#include "update/url.h"

namespace velmora::update {

struct CheckOptions {
  HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<Url> proxy;
  std::optional<std::string> target;
};

// The `headers` argument's shape: an array of [name, value] string pairs, in
// order. Name and value checks are the caller's (they differ in when they run).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> read_header_pairs(
    const nlohmann::json& value);

// Wrong JSON types give the bridge's text "invalid args `{key}` for command
// `check`: {reason}"; then, in this order, an invalid header name or value
// ("invalid HTTP header name", "failed to parse header value") and a proxy
// that does not parse (the URL parser's message). Null counts as absent.
[[nodiscard]] Result<CheckOptions> read_check_options(const nlohmann::json& args);

// Writes the endpoint with every placeholder replaced, percent-encoded
// forms first: {{current_version}} (control characters, "+" and non-ASCII
// bytes percent-encoded), {{target}} (the page's target or the OS name),
// {{arch}} and {{bundle_type}} (the installer kind).
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint, std::string_view version,
                                        std::string_view target, std::string_view arch,
                                        std::string_view installer_kind);

}  // namespace velmora::update
