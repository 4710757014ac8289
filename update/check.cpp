#include "update/check.h"

#include <optional>

#include <fmt/format.h>

#include "logging/log.h"
#include "update/check_options.h"
#include "update/http_client.h"
#include "update/log_target.h"
#include "update/manifest.h"
#include "update/ordered_json.h"
#include "update/pending_update.h"

namespace velmora::update {
namespace {

using nlohmann::json;

// Far above any real release manifest (a few KiB); a larger body is not one
// and is not kept.
constexpr std::size_t kManifestSizeLimit = 4 * 1024 * 1024;

// What asking the endpoints in turn came to: a manifest, "no update" (204),
// or a failure that ends the check.
struct FetchOutcome {
  std::optional<ReleaseManifest> manifest;
  bool no_content = false;
};

Result<FetchOutcome> fetch_manifest(const CheckOptions& options, const CheckContext& ctx) {
  const UpdateSettings& settings = ctx.settings;
  if (settings.endpoints.empty())
    return fail("Updater does not have any endpoints set.");

  const std::string version_text = format_version(ctx.build.current_version);
  HttpClientOptions http;
  http.user_agent = updater_user_agent(version_text);
  http.headers = options.headers;
  if (!has_header(http.headers, "Accept"))
    http.headers.emplace_back("Accept", "application/json");
  // A manifest is a few KiB: one that has not arrived by the deadline is
  // not coming, however steadily its bytes trickle in.
  http.timeout = options.timeout.value_or(settings.manifest_deadline);
  http.proxy = options.proxy;
  http.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  http.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  http.allow_http = settings.dangerous_insecure_transport_protocol;
  http.max_body_bytes = kManifestSizeLimit;
  http.stall = settings.stall;
  http.cancel = ctx.cancel;
  if (http.proxy.has_value())
    VLOG_DEBUG(kLogTarget, "using proxy {}", http.proxy->text());

  std::optional<Error> last_error;
  for (const Url& endpoint : settings.endpoints) {
    const std::string filled =
        fill_endpoint(endpoint.text(), version_text, options.target.value_or(ctx.build.os_name),
                      ctx.build.arch, ctx.build.installer_kind);
    auto url = Url::parse(filled);
    if (!url)
      return std::unexpected(url.error());
    VLOG_DEBUG(kLogTarget, "checking for updates {}", url->text());

    // A new client for every request, as each check keeps nothing; one
    // that cannot be built ends the check.
    auto client = HttpClient::build(http);
    if (!client)
      return std::unexpected(client.error());
    auto response = client->get(*url);
    // An ending run asks no further endpoint.
    if (ctx.cancel && ctx.cancel->cancelled())
      return fail(std::string(kCancelledText));
    if (!response) {
      VLOG_ERROR(kLogTarget, "failed to check for updates: {}", response.error().message);
      last_error = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      VLOG_ERROR(kLogTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    if (response->status == 204) {
      VLOG_DEBUG(kLogTarget, "update endpoint returned 204 No Content");
      return FetchOutcome{std::nullopt, true};
    }
    if (response->body_error.has_value())
      return fail(*response->body_error);
    VLOG_DEBUG(kLogTarget, "update response: {}", response->body);

    // One depth-limited read, linear in the number of members: a hostile
    // manifest can neither overflow the stack of a reader that walks it,
    // nor escape as an exception, nor hold the worker with many members.
    auto raw = read_ordered_json(response->body);
    if (!raw)
      return fail(fmt::format("error decoding response body: {}", raw.error().message));
    auto manifest = read_manifest(*raw);
    if (!manifest) {
      VLOG_ERROR(kLogTarget, "failed to deserialize update response: {}", manifest.error().message);
      last_error = manifest.error();
      continue;
    }
    VLOG_DEBUG(kLogTarget, "parsed release response {}", raw->dump());
    return FetchOutcome{std::move(*manifest), false};
  }
  if (last_error.has_value())
    return fail(std::move(*last_error));
  return fail("Could not fetch a valid release JSON from the remote");
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> check(const json& args,
                                                         host::HandleTable& handles,
                                                         const CheckContext& ctx) {
  auto options = read_check_options(args);
  if (!options)
    return std::unexpected(options.error().message);

  auto fetched = fetch_manifest(*options, ctx);
  if (!fetched)
    return std::unexpected(fetched.error().message);
  if (fetched->no_content)
    return nlohmann::ordered_json(nullptr);
  ReleaseManifest& manifest = *fetched->manifest;

  if (!is_offered(ctx.build.current_version, manifest.version, ctx.settings.allow_downgrades)) {
    return nlohmann::ordered_json(nullptr);
  }
  auto package = choose_package(manifest, ctx.build, options->target);
  if (!package)
    return std::unexpected(package.error().message);

  nlohmann::ordered_json date = nullptr;
  if (manifest.pub_date.has_value()) {
    auto written = format_rfc3339(*manifest.pub_date);
    if (!written)
      return std::unexpected(std::string("Failed to format date"));
    date = *written;
  }

  auto pending = std::make_shared<PendingUpdate>();
  pending->current_version = format_version(ctx.build.current_version);
  pending->version = format_version(manifest.version);
  pending->date = manifest.pub_date;
  pending->body = manifest.notes;
  pending->raw_json = manifest.raw;
  pending->download_url = std::move(package->url);
  pending->signature = std::move(package->signature);
  pending->headers = options->headers;
  pending->proxy = options->proxy;
  pending->restart_after_install = true;
  pending->settings = ctx.settings;
  if (ctx.settings.windows.has_value())
    pending->installer_args = ctx.settings.windows->installer_args;
  pending->argv = ctx.argv;
  pending->product_name = ctx.build.product_name;

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["rid"] = 0;  // placeholder keeping the key first; set once the handle exists
  record["currentVersion"] = pending->current_version;
  record["version"] = pending->version;
  record["date"] = std::move(date);
  record["body"] = manifest.notes.has_value() ? nlohmann::ordered_json(*manifest.notes)
                                              : nlohmann::ordered_json(nullptr);
  record["rawJson"] = manifest.raw;
  record["rid"] = handles.insert(std::move(pending));
  return record;
}

}  // namespace velmora::update
