// The "updater" facility as the window shell sees it: its commands called
// with a caller's handle table and channels, without a window. Requests go
// to real loopback servers that stall, so the run's end and the lane that
// update requests wait in can be seen while requests hang.

#include "update/updater_facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/channel.h"
#include "host/worker_pool.h"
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

// Update requests wait in a lane of their own that runs two at once, on the
// shell's real worker pool: with two requests stalled, a third waits its
// turn (it is not refused) while file reads keep finding workers, and it
// starts as soon as one of the two has ended.
TEST_F(UpdaterFacilityTest, AThirdRequestWaitsItsTurnWhileFileReadsGoOn) {
  StallingServer server(std::string(100000, 'p'));
  initialise(server.url("/headers"));
  host::WorkerPool pool(4);
  const auto submit = [&](std::string_view name, const json& args) {
    auto reply = std::make_shared<std::promise<host::CommandReply>>();
    for (const host::Command& command : m_facility.commands) {
      if (command.name != name)
        continue;
      pool.submit(command.lane.name.empty() ? std::string(name) : command.lane.name,
                  command.lane.max_running, [this, run = command.run, args, reply] {
                    reply->set_value(run(m_context, args));
                  });
    }
    return reply->get_future();
  };
  // The first ends by its own timeout, the second only with the run.
  auto first = submit("check", json::parse(R"({"timeout": 3000})"));
  auto second =
      submit("download", {{"rid", pending_at(server.url("/half"))}, {"onEvent", kChannel}});
  ASSERT_TRUE(server.wait_until_stalled(2, 10s));
  auto third = submit("download_and_install",
                      {{"rid", pending_at(server.url("/headers"))}, {"onEvent", kChannel}});

  std::vector<std::future<void>> reads;
  for (int i = 0; i < 20; ++i) {
    auto read = std::make_shared<std::promise<void>>();
    reads.push_back(read->get_future());
    pool.submit("read_local_dicom_file", [read] { read->set_value(); });
  }
  for (auto& read : reads) ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout) << "the third was answered at once";
  EXPECT_FALSE(server.wait_until_stalled(3, 0ms)) << "the third ran beside the two";

  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const auto timed_out = first.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
  EXPECT_TRUE(server.wait_until_stalled(3, 10s)) << "the third never started";

  m_facility.on_exit_requested();
  for (auto* reply : {&second, &third}) {
    ASSERT_EQ(reply->wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reply->get().error(), kCancelledText);
  }
}

}  // namespace
}  // namespace velmora::update
