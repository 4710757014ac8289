#pragma once

// The release check behind "plugin:updater|check": asks the configured
// endpoints in order, reads the release manifest, decides whether the
// release is offered and keeps the offered update under a new handle.
//
// Blocking: it makes network requests, each of which ends by the `timeout`
// argument, or by the settings' manifest deadline (60 s) without one. Run
// it on a worker thread, never on the UI thread. It touches no UI state; the
// only shared object is `handles`, which is thread-safe.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/handle_table.h"
#include "update/build_facts.h"
#include "update/cancel_token.h"
#include "update/settings.h"

namespace velmora::update {

struct CheckContext {
  UpdateSettings settings;
  BuildFacts build;
  std::vector<std::string> argv;  // as the program was started, program path first
  // Once cancelled, the check ends with kCancelledText within about a second.
  std::shared_ptr<const CancelToken> cancel{};
};

// `args` is the page's argument object: optional `headers` ([[name, value], ...]),
// `timeout` (ms), `proxy` (URL text) and `target` (platform key). Answers the
// update record {rid, currentVersion, version, date, body, rawJson}, or null
// when nothing newer is offered. A failure is the text the page receives.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> check(const nlohmann::json& args,
                                                                       host::HandleTable& handles,
                                                                       const CheckContext& ctx);

}  // namespace velmora::update
