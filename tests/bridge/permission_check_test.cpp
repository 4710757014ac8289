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

host::DocumentCommit commit(std::string url, std::string webview = "main") {
  return host::DocumentCommit{webview, webview, std::move(url)};
}

// A permission check whose listener query answers `listeners` and counts
// calls, in a window `main` that has committed the workstation page.
struct CheckUnderTest {
  explicit CheckUnderTest(Listeners listeners)
      : queries(std::make_shared<int>(0)),
        guard(
            make_bridge_guard(program_grant_table(),
                              [answer = std::move(listeners), count = queries](std::uint16_t port) {
                                EXPECT_EQ(port, kBackendPort);
                                ++*count;
                                return answer;
                              })),
        check(guard.check) {
    guard.pages.document_committed(commit("http://localhost:3780/desktop"));
    *queries = 0;
  }
  std::shared_ptr<int> queries;
  BridgeGuard guard;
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
      {"start page, foreign listener, own command", Listeners{{kForeignV6}},
       host::kAssetOrigin.data(), "read_local_dicom_file", host::Permission::Granted, false},
      // Refused by the table: the listeners are not even asked.
      {"workstation log call", Listeners{{kOursV4}}, "http://localhost:3780", "plugin:log|log",
       host::Permission::Refused, false},
      {"other origin", Listeners{{kOursV4}}, "https://evil.example", "get_system_specs",
       host::Permission::Refused, false},
      // The channel fetch needs some grant of the caller's, and trust.
      {"channel fetch, workstation, trusted", Listeners{{kOursV4}}, "http://localhost:3780",
       "plugin:channel|fetch", host::Permission::Granted, true},
      {"channel fetch, workstation, query failure", Listeners{fail("broken")},
       "http://localhost:3780", "plugin:channel|fetch", host::Permission::Refused, true},
      {"channel fetch, start page", Listeners{fail("broken")}, host::kAssetOrigin.data(),
       "plugin:channel|fetch", host::Permission::Granted, false},
      {"channel fetch, other origin", Listeners{{kOursV4}}, "https://evil.example",
       "plugin:channel|fetch", host::Permission::Refused, false},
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
  auto listeners = std::make_shared<Listeners>(std::vector<TcpListener>{kOursV4});
  const BridgeGuard guard =
      make_bridge_guard(program_grant_table(), [listeners](std::uint16_t) { return *listeners; });
  guard.pages.document_committed(commit("http://localhost:3780/desktop"));
  *listeners = Listeners{{kForeignV6}};
  const auto workstation_call = [&] {
    return guard.check(call("http://localhost:3780", "get_system_specs"));
  };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(recorder().take(),
            std::vector<std::string>{
                "[app_lib][WARN] Refusing the workstation page's commands: the listener on "
                "[::1]:3780 belongs to another user (mallory)"});

  // Ours again; the page, judged while it was not, must be loaded again.
  *listeners = Listeners{{kOursV4}};
  EXPECT_EQ(workstation_call(), host::Permission::Refused);
  guard.pages.document_committed(commit("http://localhost:3780/desktop"));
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
  const BridgeGuard guard =
      make_bridge_guard(program_grant_table(), [](std::uint16_t) { return Listeners{{kOursV4}}; });
  guard.pages.document_committed(commit("http://localhost:3780/desktop"));
  const host::PermissionCheck& check = guard.check;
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

// The attack the document record stops: another user's listener serves the
// workstation page and closes; the listeners then look like ours alone, but
// that document stays refused, and its load is when the cached code of the
// workstation origins is forgotten.
TEST(PermissionCheckTest, ADocumentLoadedWhileUntrustedStaysRefused) {
  recorder().take();
  auto listeners = std::make_shared<Listeners>(std::vector<TcpListener>{kOursV4, kForeignV6});
  BridgeGuard guard =
      make_bridge_guard(program_grant_table(), [listeners](std::uint16_t) { return *listeners; });
  int clears = 0;
  guard.pages.connect_cleaner([&clears] { ++clears; });
  EXPECT_EQ(guard.pages.page_origins,
            (std::vector<std::string>{"http://localhost:3780", "http://127.0.0.1:3780"}));

  guard.pages.document_committed(commit("http://localhost:3780/desktop"));
  EXPECT_EQ(clears, 1);
  *listeners = Listeners{{kOursV4}};
  struct Step {
    const char* what;
    const char* commit_url;  // none: no new document
    const char* origin;
    host::Permission permission;
  };
  const Step steps[] = {
      {"the served page, after the listener left", nullptr, "http://localhost:3780",
       host::Permission::Refused},
      {"its frame of the other workstation origin", nullptr, "http://127.0.0.1:3780",
       host::Permission::Refused},
      {"reloaded while only ours listen", "http://localhost:3780/desktop?x",
       "http://localhost:3780", host::Permission::Granted},
      {"a frame of the other workstation origin", nullptr, "http://127.0.0.1:3780",
       host::Permission::Granted},
      {"by its address too", "http://127.0.0.1:3780/desktop", "http://127.0.0.1:3780",
       host::Permission::Granted},
      // A workstation frame in a document of any other origin has no record.
      {"frame in the start page", "velmora://localhost/index.html", "http://localhost:3780",
       host::Permission::Refused},
      {"frame in an internet page", "https://example.org/", "http://localhost:3780",
       host::Permission::Refused},
      {"back to the workstation", "http://localhost:3780/desktop", "http://localhost:3780",
       host::Permission::Granted},
  };
  for (const Step& step : steps) {
    if (step.commit_url)
      guard.pages.document_committed(commit(step.commit_url));
    EXPECT_EQ(guard.check(call(step.origin, "get_system_specs")), step.permission) << step.what;
  }
  // Another web view's documents are its own.
  EXPECT_EQ(guard.check(call("http://localhost:3780", "get_system_specs", "second")),
            host::Permission::Refused);
  EXPECT_EQ(clears, 1);

  // Found untrusted at a call: that document is lost too, and the cache is
  // forgotten once for the change (not per call).
  *listeners = Listeners{{kOursV4, kForeignV6}};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(guard.check(call("http://localhost:3780", "get_system_specs")),
              host::Permission::Refused);
  EXPECT_EQ(clears, 2);
  *listeners = Listeners{{kOursV4}};
  EXPECT_EQ(guard.check(call("http://localhost:3780", "get_system_specs")),
            host::Permission::Refused);

  const auto lines = recorder().take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[1],
            "[app_lib][WARN] The workstation page http://localhost:3780/desktop in web view "
            "`main` was loaded while the listener on [::1]:3780 belongs to another user "
            "(mallory): its commands stay refused until it is loaded again");
}

}  // namespace
}  // namespace velmora::bridge
