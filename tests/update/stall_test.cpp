// Requests that stop part-way: the stall rule gives up on them with its own
// text, and the run's end cancels them at once. Against real loopback
// servers whose answers stall after the headers or half-way through a body.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/update/signed_fixtures.h"
#include "tests/update/stalling_server.h"
#include "update/check.h"
#include "update/download.h"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;
using testing::StallingServer;

// A check of `url` or a download of the package at `url`, under `settings`.
struct Request {
  const char* name;
  const char* path;
  bool is_check;
};
constexpr Request kRequests[] = {
    {"check stalled after the headers", "/headers", true},
    {"download stalled after the headers", "/headers", false},
    {"download stalled half-way through the body", "/half", false},
};

std::string run(const Request& request, const StallingServer& server, UpdateSettings settings,
                const std::shared_ptr<CancelToken>& cancel) {
  settings.dangerous_insecure_transport_protocol = true;
  const std::string url = server.url(request.path);
  if (request.is_check) {
    settings.endpoints = {Url::parse(url).value_or(Url{})};
    host::HandleTable handles;
    const CheckContext context{settings,
                               BuildFacts{"linux", "x86_64", "deb", Version{1, 0, 0, {}, {}}, "V"},
                               {"velmora"},
                               cancel};
    auto record = check(nlohmann::json::object(), handles, context);
    return record.has_value() ? "answered " + record->dump() : record.error();
  }
  PendingUpdate update;
  update.current_version = "1.0.0";
  update.version = "1.2.0";
  update.download_url = Url::parse(url).value_or(Url{});
  update.settings = settings;
  bool finished = false;
  auto package = download_package(
      update, [&](const DownloadEvent& event) { finished |= event.index() == 2; }, cancel);
  if (finished)
    return "a Finished event was sent";
  return package.has_value() ? "downloaded" : package.error().message;
}

TEST(StallTest, ATransferBelowTheSpeedLimitIsGivenUpWithItsText) {
  StallingServer server(std::string(100000, 'p'));
  UpdateSettings settings;
  settings.stall = StallLimit{.bytes_per_second = 100, .duration = 1s};
  std::vector<Request> requests(std::begin(kRequests), std::end(kRequests));
  // The rule is a rate: bytes that keep coming, too slowly, are given up too.
  requests.push_back({"download trickling below the rate", "/trickle", false});
  for (const Request& request : requests) {
    SCOPED_TRACE(request.name);
    const std::string error = run(request, server, settings, nullptr);
    EXPECT_NE(error.find("the transfer stalled: less than 100 byte(s) per second arrived for 1 "
                         "seconds"),
              std::string::npos)
        << error;
  }
}

// A release service that trickles a byte every 100 ms passes a stall rule of
// 1 byte/s; the manifest request still ends, by the check's `timeout` when it
// names one, else by the deadline of the settings (60 s in the program).
TEST(StallTest, AManifestThatTricklesEndsByTheCheckDeadline) {
  StallingServer server(std::string(100, 'p'));
  struct Case {
    const char* name;
    nlohmann::json args;
    // libcurl's own count of the time it waited, which may fall a
    // millisecond short of the limit it was given.
    long min_ms, max_ms;
  };
  const Case cases[] = {
      {"no timeout: the settings' deadline", nlohmann::json::object(), 900, 5000},
      {"the check's own timeout", nlohmann::json::parse(R"({"timeout": 300})"), 250, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSettings settings;
    settings.dangerous_insecure_transport_protocol = true;
    settings.endpoints = {Url::parse(server.url("/trickle")).value_or(Url{})};
    settings.stall = StallLimit{.bytes_per_second = 1, .duration = 60s};
    settings.manifest_deadline = 1s;
    host::HandleTable handles;
    const CheckContext context{
        settings, BuildFacts{"linux", "x86_64", "deb", Version{1, 0, 0, {}, {}}, "V"}, {"velmora"}};
    auto outcome = std::async(std::launch::async, [&] { return check(c.args, handles, context); });
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    auto record = outcome.get();
    ASSERT_FALSE(record.has_value()) << record->dump();
    constexpr std::string_view kTimedOut = "Operation timed out after ";
    long waited_ms = -1;
    if (const auto at = record.error().find(kTimedOut); at != std::string::npos)
      waited_ms = std::strtol(record.error().c_str() + at + kTimedOut.size(), nullptr, 10);
    EXPECT_GE(waited_ms, c.min_ms) << record.error();
    EXPECT_LT(waited_ms, c.max_ms) << record.error();
  }
}

TEST(StallTest, CancellingEndsEveryStalledRequestPromptly) {
  StallingServer server(std::string(100000, 'p'));
  std::size_t stalled = 0;
  for (const Request& request : kRequests) {
    SCOPED_TRACE(request.name);
    auto cancel = std::make_shared<CancelToken>();
    auto outcome = std::async(std::launch::async, [&] { return run(request, server, {}, cancel); });
    ASSERT_TRUE(server.wait_until_stalled(++stalled, 10s));
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel->cancel();
    // libcurl looks at the token about once a second while nothing arrives;
    // the stalled answer itself would last 30 s.
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), kCancelledText);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  }
  // A token cancelled before the request starts stops it at once.
  auto cancel = std::make_shared<CancelToken>();
  cancel->cancel();
  EXPECT_EQ(run(kRequests[1], server, {}, cancel), kCancelledText);
}

}  // namespace
}  // namespace velmora::update
