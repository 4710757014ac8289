#include "bridge/permission_check.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/acl.h"
#include "host/asset_origin.h"
#include "logging/log.h"

namespace velmora::bridge {
namespace {

using platform::TcpListener;
using Listeners = Result<std::vector<TcpListener>>;

// Keeps every record the check writes; installed once for this process.
class RecordingLogger : public logging::Logger {
 public:
  void log(const logging::Record& record) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(fmt::format("[{}][{}] {}", record.target, logging::level_name(record.level),
                                  record.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

RecordingLogger& recorder() {
  static RecordingLogger* logger = [] {
    auto owned = std::make_unique<RecordingLogger>();
    RecordingLogger* raw = owned.get();
    EXPECT_TRUE(logging::install(std::move(owned), logging::Level::Info));
    return raw;
  }();
  return *logger;
}

host::Invocation call(std::string origin, std::string key, std::string window = "main") {
  return host::Invocation{window, window, std::move(origin), std::move(key), {}};
}

const TcpListener kOursV4{"127.0.0.1", 3780, true, "radiologist"};
const TcpListener kOursWildcardV6{"::", 3780, true, "radiologist"};
const TcpListener kForeignV6{"::1", 3780, false, "mallory"};

const char* permission_name(host::Permission permission) {
  return permission == host::Permission::Granted ? "granted" : "refused";
}

// A permission check whose listener query answers `listeners` and counts calls.
struct CheckUnderTest {
  explicit CheckUnderTest(Listeners listeners)
      : queries(std::make_shared<int>(0)),
        check(make_permission_check(program_grant_table(), [answer = std::move(listeners),
                                                            count = queries](std::uint16_t port) {
          EXPECT_EQ(port, kBackendPort);
          ++*count;
          return answer;
        })) {}
  std::shared_ptr<int> queries;
  host::PermissionCheck check;
};

TEST(PermissionCheckTest, WorkstationCallsNeedTrustedBackendListeners) {
  struct Case {
    const char* what;
    Listeners listeners;
    const char* origin;
    const char* key;
    host::Permission permission;
    bool queried;
  };
  const Case cases[] = {
      {"all ours", Listeners{{kOursV4, kOursWildcardV6}}, "http://localhost:3780",
       "get_system_specs", host::Permission::Granted, true},
      {"no listener", Listeners{std::vector<TcpListener>{}}, "http://localhost:3780",
       "get_system_specs", host::Permission::Refused, true},
      {"one foreign on ::1", Listeners{{kOursV4, kForeignV6}}, "http://127.0.0.1:3780",
       "plugin:updater|check", host::Permission::Refused, true},
      {"query failure", Listeners{fail("cannot read the socket table")}, "http://localhost:3780",
       "plugin:process|exit", host::Permission::Refused, true},
      // The start page never depends on the backend's listeners.
      {"start page, query failure, facility command", Listeners{fail("broken")},
       host::kAssetOrigin.data(), "plugin:updater|check", host::Permission::Granted, false},
      {"start page, foreign listener, own command", Listeners{{kForeignV6}}, host::kAssetOrigin.data(),
       "read_local_dicom_file", host::Permission::Granted, false},
      // Refused by the table: the listeners are not even asked.
      {"workstation log call", Listeners{{kOursV4}}, "http://localhost:3780", "plugin:log|log",
       host::Permission::Refused, false},
      {"other origin", Listeners{{kOursV4}}, "https://evil.example", "get_system_specs",
       host::Permission::Refused, false},
      {"channel fetch", Listeners{fail("broken")}, "http://localhost:3780", "plugin:channel|fetch",
       host::Permission::Granted, false},
  };
  for (const auto& c : cases) {
    CheckUnderTest under_test(c.listeners);
    const host::Permission permission = under_test.check(call(c.origin, c.key));
    EXPECT_EQ(permission, c.permission) << c.what << ": " << permission_name(permission);
    EXPECT_EQ(*under_test.queries > 0, c.queried) << c.what;
  }
}

TEST(PermissionCheckTest, TrustAssessmentNamesTheReason) {
  struct Case {
    Listeners listeners;
    bool trusted;
    const char* reason;
  };
  const Case cases[] = {
      {Listeners{{kOursV4, kOursWildcardV6}}, true, ""},
      {Listeners{std::vector<TcpListener>{}}, false, "no listener on port 3780 was found"},
      {Listeners{{kOursV4, kForeignV6}}, false,
       "the listener on [::1]:3780 belongs to another user (mallory)"},
      {Listeners{{TcpListener{"0.0.0.0", 3780, false, "uid 1001"}}}, false,
       "the listener on 0.0.0.0:3780 belongs to another user (uid 1001)"},
      {Listeners{fail("open: Permission denied (os error 13)")}, false,
       "the listeners on port 3780 could not be read: open: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    const ListenerTrust trust = assess_listeners(c.listeners);
    EXPECT_EQ(trust.trusted, c.trusted) << c.reason;
    EXPECT_EQ(trust.reason, c.reason);
  }
}

// A page that keeps retrying a refused call writes one line per change of the
// listeners' state, not one per call.
TEST(PermissionCheckTest, WarnsOncePerChangeOfTrust) {
  recorder().take();
  auto listeners = std::make_shared<Listeners>(std::vector<TcpListener>{kForeignV6});
  const host::PermissionCheck check = make_permission_check(
      program_grant_table(), [listeners](std::uint16_t) { return *listeners; });
  const auto workstation_call = [&] {
    return check(call("http://localhost:3780", "get_system_specs"));
  };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(recorder().take(),
            std::vector<std::string>{
                "[app_lib][WARN] Refusing the workstation page's commands: the listener on "
                "[::1]:3780 belongs to another user (mallory)"});

  *listeners = Listeners{{kOursV4}};
  EXPECT_EQ(workstation_call(), host::Permission::Granted);
  EXPECT_EQ(workstation_call(), host::Permission::Granted);
  EXPECT_TRUE(recorder().take().empty());

  // Distrust again after a trusted spell is a new change: one more line.
  *listeners = Listeners{{kForeignV6}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(recorder().take().size(), 1u);

  *listeners = Listeners{fail("gone")};
  EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(recorder().take(),
            std::vector<std::string>{"[app_lib][WARN] Refusing the workstation page's commands: "
                                     "the listeners on port 3780 could not be read: gone"});
}

// The shell may ask from several threads; the table's lock is taken and
// released inside each check, so back-to-back checks on one thread never
// deadlock either.
TEST(PermissionCheckTest, ChecksFromSeveralThreadsAtOnce) {
  const host::PermissionCheck check = make_permission_check(
      program_grant_table(), [](std::uint16_t) { return Listeners{{kOursV4}}; });
  std::vector<host::Permission> results;
  std::vector<std::jthread> threads;
  std::mutex mutex;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto first = check(call(host::kAssetOrigin.data(), "plugin:updater|check"));
        const auto second = check(call("http://localhost:3780", "get_system_specs"));
        std::lock_guard lock(mutex);
        results.push_back(first);
        results.push_back(second);
      }
    });
  }
  threads.clear();
  ASSERT_EQ(results.size(), 1600u);
  for (auto r : results) EXPECT_EQ(r, host::Permission::Granted);
}

}  // namespace
}  // namespace velmora::bridge
