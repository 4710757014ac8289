// The "updater" facility as the window shell sees it: its commands called
// with a caller's handle table and channels, without a window. Requests go
// to real loopback servers that stall, so the run's end and the limit on
// concurrent requests can be seen while requests hang.

#include "update/updater_facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "host/channel.h"
#include "tests/update/stalling_server.h"
#include "update/cancel_token.h"
#include "update/pending_update.h"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StallingServer;

class UpdaterFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_context.origin = "velmora://localhost";
    m_context.handles = std::make_shared<host::HandleTable>();
    m_context.channels = std::make_shared<host::ChannelHub>();
  }

  // The facility, initialised as start-up does, asking `endpoint`.
  void initialise(const std::string& endpoint = "https://releases.example/latest.json") {
    host::AppConfig config;
    config.product_name = "Velmora";
    config.version = "1.0.0";
    auto done = m_facility.init(config, {{"pubkey", "PUBKEY"},
                                         {"endpoints", {endpoint}},
                                         {"dangerousInsecureTransportProtocol", true}});
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  host::CommandReply call(std::string_view name, const json& args) {
    for (const host::Command& command : m_facility.commands) {
      if (command.name == name)
        return command.run(m_context, args);
    }
    return std::unexpected("no command " + std::string(name));
  }

  // A pending update as a check leaves it, whose package is at `url`.
  host::Rid pending_at(const std::string& url) {
    auto update = std::make_shared<PendingUpdate>();
    update->current_version = "1.0.0";
    update->version = "1.2.0";
    update->download_url = Url::parse(url).value_or(Url{});
    update->settings.dangerous_insecure_transport_protocol = true;
    return m_context.handles->insert(std::move(update));
  }

  host::Facility m_facility = updater_facility({"velmora"});
  host::CommandContext m_context;
};

const json kChannel = "__velmoraChannel:1";

// Every argument's type is checked before a handle is looked up: none of the
// handles named here exists, yet each call gets the invalid-arguments text.
TEST_F(UpdaterFacilityTest, IllTypedArgumentsAreRefusedBeforeAnyHandleIsLookedUp) {
  initialise();
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const Case cases[] = {
      {"download", {{"rid", "1"}, {"onEvent", kChannel}}, "rid"},
      {"download", {{"rid", 1}, {"onEvent", 5}}, "onEvent"},
      {"download", {{"rid", 1}}, "onEvent"},
      {"download", {{"rid", 1}, {"onEvent", kChannel}, {"headers", "X-A: 1"}}, "headers"},
      {"download", {{"rid", 1}, {"onEvent", kChannel}, {"timeout", "5s"}}, "timeout"},
      {"install", {{"updateRid", 1}, {"bytesRid", true}}, "bytesRid"},
      {"install",
       {{"updateRid", 1}, {"bytesRid", 2}, {"restartAfterInstall", "no"}},
       "restartAfterInstall"},
      {"download_and_install", {{"rid", 1}, {"onEvent", "not a channel"}}, "onEvent"},
      {"download_and_install", {{"rid", 1}, {"onEvent", kChannel}, {"timeout", -1}}, "timeout"},
      {"download_and_install",
       {{"rid", 1}, {"onEvent", kChannel}, {"restartAfterInstall", 1}},
       "restartAfterInstall"},
      {"check", {{"proxy", 8080}}, "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value());
    const std::string prefix =
        "invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: ";
    EXPECT_EQ(reply.error().rfind(prefix, 0), 0u) << reply.error();
  }
  // Well-typed, the same calls reach the handle lookup.
  auto reply = call("download", {{"rid", 1}, {"onEvent", kChannel}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "The resource id 1 is invalid.");
}

// The exit request reaches the facility: each stalled request ends at once
// with the cancellation's text, so no installer is reached, and later
// requests end before they start.
TEST_F(UpdaterFacilityTest, TheExitRequestCancelsAStalledRequest) {
  StallingServer server(std::string(100000, 'p'));
  struct Case {
    const char* command;
    const char* path;
  };
  const Case cases[] = {
      {"check", "/headers"},
      {"download", "/half"},
      {"download_and_install", "/headers"},
  };
  std::size_t stalled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    m_facility = updater_facility({"velmora"});  // one per run, as in the program
    initialise(server.url(c.path));
    const json args = std::string_view(c.command) == "check"
                          ? json::object()
                          : json{{"rid", pending_at(server.url(c.path))}, {"onEvent", kChannel}};
    auto reply = std::async(std::launch::async, [&] { return call(c.command, args); });
    ASSERT_TRUE(server.wait_until_stalled(++stalled, 10s));
    m_facility.on_exit_requested();
    // The stalled answer itself would last 30 s.
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    auto result = reply.get();
    ASSERT_FALSE(result.has_value()) << std::get<host::JsonText>(*result).text;
    EXPECT_EQ(result.error(), kCancelledText);

    auto later = call(c.command, args);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), kCancelledText);
  }
}

// Two network requests at once are the limit, so stalled requests cannot take
// every worker of the shell: a third is refused at once, not queued.
TEST_F(UpdaterFacilityTest, AtMostTwoNetworkRequestsRunAtOnce) {
  StallingServer server(std::string(100000, 'p'));
  initialise(server.url("/headers"));
  const json download = {{"rid", pending_at(server.url("/half"))}, {"onEvent", kChannel}};
  auto first = std::async(std::launch::async, [&] { return call("download", download); });
  auto second = std::async(std::launch::async, [&] { return call("check", json::object()); });
  ASSERT_TRUE(server.wait_until_stalled(2, 10s));
  const std::string busy =
      "2 update requests are running already; try again when one of them has finished";
  for (const char* command : {"download", "download_and_install", "check"}) {
    auto reply = call(command, std::string_view(command) == "check" ? json::object() : download);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), busy) << command;
  }
  m_facility.on_exit_requested();
  for (auto* reply : {&first, &second}) {
    ASSERT_EQ(reply->wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reply->get().error(), kCancelledText);
  }
}

}  // namespace
}  // namespace velmora::update
