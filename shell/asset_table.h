#pragma once

// The assets compiled into the program and how the asset origin serves them.
// Pure code: the window shell calls serve_asset() for every request of its
// asset origin, and tests call it directly.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/app_config.h"
#include "platform/error.h"

namespace velmora::shell {

struct EmbeddedAsset {
  std::string_view key;  // with its leading "/", e.g. "/index.html"
  std::span<const std::uint8_t> brotli;
  std::string_view content_type;
};

// The program's table: one entry, "/index.html", the start page.
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

// Decodes %XX escapes and reads the bytes as UTF-8; malformed escapes stay as
// written and invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string percent_decode_utf8(std::string_view text);

// Picks the table entry for a request path: one trailing "/" dropped,
// percent-decoded, empty means "index.html", then the key, key + ".html",
// key + "/index.html" and "index.html" itself. Error "not found" otherwise.
[[nodiscard]] Result<const EmbeddedAsset*> find_asset(std::span<const EmbeddedAsset> table,
                                                      std::string_view request_path);

// find_asset() on the program's table, decompressed for the response.
[[nodiscard]] Result<host::Asset> serve_asset(std::string_view request_path);

}  // namespace velmora::shell
