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

using platform::HoldReport;
using platform::HoldState;
const HoldReport kHeld{HoldState::Ours, {}};

HoldQuery holding(HoldReport report) {
  return [report] { return report; };
}

// A permission check in a window `main` that has committed the workstation
// page while all was well; from then on its listener query answers
// `listeners` (counting the calls) and its hold query `hold`.
struct CheckUnderTest {
  explicit CheckUnderTest(Listeners listeners, HoldReport hold = kHeld)
      : queries(std::make_shared<int>(0)),
        answer(std::make_shared<Listeners>(std::vector<TcpListener>{kOursV4})),
        held(std::make_shared<HoldReport>(kHeld)),
        guard(make_bridge_guard([held = held] { return *held; }, program_grant_table(),
                                [answer = answer, count = queries](std::uint16_t port) {
                                  EXPECT_EQ(port, kBackendPort);
                                  ++*count;
                                  return *answer;
                                })),
        check(guard.check) {
    EXPECT_EQ(guard.pages.document_committed(commit("http://localhost:3780/desktop")),
              host::CommitVerdict::Show);
    *answer = std::move(listeners);
    *held = std::move(hold);
    *queries = 0;
  }
  std::shared_ptr<int> queries;
  std::shared_ptr<Listeners> answer;
  std::shared_ptr<HoldReport> held;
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
    HoldReport hold = kHeld;
  };
  const Case cases[] = {
      // The other address held by another instance of this user is as good
      // as ours; lost, or not yet tried, it is not.
      {"held by another instance",
       Listeners{{kOursV4}},
       "http://localhost:3780",
       "get_system_specs",
       host::Permission::Granted,
       true,
       {HoldState::OtherInstance, {}}},
      {"hold lost",
       Listeners{{kOursV4}},
       "http://localhost:3780",
       "get_system_specs",
       host::Permission::Refused,
       false,
       {HoldState::Lost, "[::1]:3780 could not be held"}},
      {"hold not tried yet",
       Listeners{{kOursV4}},
       "http://localhost:3780",
       "get_system_specs",
       host::Permission::Refused,
       false,
       {HoldState::Unsettled, {}}},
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
    CheckUnderTest under_test(c.listeners, c.hold);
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
    EXPECT_EQ(trust.other_user,
              std::string_view(c.reason).find("another user") != std::string_view::npos);
    EXPECT_EQ(trust.no_listener, std::string_view(c.reason).starts_with("no listener"));
  }
}

// A refusal that is no sign of another user (the listeners cannot be read,
// none listens at a call) withdraws nothing: a page retrying a refused call
// writes one line per change of the reason, not one per call, and its next
// document is judged afresh.
TEST(PermissionCheckTest, WarnsOncePerChangeOfAReasonThatWithdrawsNothing) {
  recorder().take();
  auto listeners = std::make_shared<Listeners>(std::vector<TcpListener>{kOursV4});
  const BridgeGuard guard = make_bridge_guard(holding(kHeld), program_grant_table(),
                                              [listeners](std::uint16_t) { return *listeners; });
  guard.pages.document_committed(commit("http://localhost:3780/desktop"));
  *listeners = Listeners{fail("gone")};
  const auto workstation_call = [&] {
    return guard.check(call("http://localhost:3780", "get_system_specs"));
  };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(workstation_call(), host::Permission::Refused);
  *listeners = Listeners{std::vector<TcpListener>{}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(recorder().take(),
            (std::vector<std::string>{"[app_lib][WARN] Refusing the workstation page's commands: "
                                      "the listeners on port 3780 could not be read: gone",
                                      "[app_lib][WARN] Refusing the workstation page's commands: "
                                      "no listener on port 3780 was found"}));

  // Ours again; the page, judged while it was not, must be loaded again.
  *listeners = Listeners{{kOursV4}};
  EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(guard.pages.document_committed(commit("http://localhost:3780/desktop")),
            host::CommitVerdict::Show);
  EXPECT_EQ(workstation_call(), host::Permission::Granted);
  EXPECT_TRUE(recorder().take().empty());

  // The same reason after a trusted spell is a new change: one more line.
  *listeners = Listeners{fail("gone")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(workstation_call(), host::Permission::Refused);
  EXPECT_EQ(recorder().take().size(), 1u);
}

// The shell may ask from several threads; the table's lock is taken and
// released inside each check, so back-to-back checks on one thread never
// deadlock either.
TEST(PermissionCheckTest, ChecksFromSeveralThreadsAtOnce) {
  const BridgeGuard guard = make_bridge_guard(holding(kHeld), program_grant_table(),
                                              [](std::uint16_t) { return Listeners{{kOursV4}}; });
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

// The attacks on the grant, each as the program meets it: a sequence of
// events (the hold settled, a workstation document committed, a call from
// it) with the listeners and the hold at that moment. Any sign of another
// user withdraws the grant for the rest of the run with one ERROR line, and
// every workstation document from then on is refused (and not shown);
// another instance of this user is no such sign and writes nothing.
TEST(PermissionCheckTest, AnySignOfAnotherUserWithdrawsTheGrantForTheRun) {
  enum class Event { Settle, Commit, Call };
  struct Step {
    Event event;
    Listeners listeners;
    HoldReport hold;
    // A commit's verdict, or a call's permission.
    host::CommitVerdict verdict = host::CommitVerdict::Show;
    host::Permission permission = host::Permission::Granted;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    int clears;
  };
  const Listeners ours{{kOursV4}};
  const Listeners none{std::vector<TcpListener>{}};
  const Listeners foreign{{kOursV4, kForeignV6}};
  const HoldReport lost{HoldState::Lost,
                        "[::1]:3780 could not be held (bind: Address already in use (os error "
                        "98)) and no other Velmora of this user holds it"};
  const HoldReport sibling{HoldState::OtherInstance, {}};
  constexpr auto kShow = host::CommitVerdict::Show;
  constexpr auto kOtherUser = host::CommitVerdict::RefusedOtherUser;
  constexpr auto kUnverified = host::CommitVerdict::RefusedUnverified;
  constexpr auto kGranted = host::Permission::Granted;
  constexpr auto kRefused = host::Permission::Refused;
  const auto line = [](std::string_view seen) {
    return "[app_lib][ERROR] " + withdrawal_line(seen);
  };
  const Case cases[] = {
      {"another user holds [::1]:3780 before we start",
       {{Event::Settle, ours, lost},
        {Event::Commit, ours, lost, kOtherUser},
        {Event::Call, ours, lost, kShow, kRefused}},
       {line(lost.seen)},
       1},
      // The page came over a connection the other user accepted, then closed
      // the listener: at the commit, only our backend (or nothing) listens.
      {"their listener closed before the commit, nothing of ours listens",
       {{Event::Settle, none, kHeld},
        {Event::Commit, none, kHeld, kOtherUser},
        {Event::Commit, ours, kHeld, kOtherUser},
        {Event::Call, ours, kHeld, kShow, kRefused}},
       {line("a workstation page was loaded while no listener of this user was on port 3780")},
       2},
      {"their listener beside ours at the commit",
       {{Event::Settle, foreign, kHeld},
        {Event::Commit, foreign, kHeld, kOtherUser},
        {Event::Commit, ours, kHeld, kOtherUser},
        {Event::Call, ours, kHeld, kShow, kRefused}},
       {line("the listener on [::1]:3780 belongs to another user (mallory)")},
       2},
      {"their listener seen at a call, gone by the reload",
       {{Event::Commit, ours, kHeld, kShow},
        {Event::Call, ours, kHeld, kShow, kGranted},
        {Event::Call, foreign, kHeld, kShow, kRefused},
        {Event::Call, foreign, kHeld, kShow, kRefused},
        {Event::Call, ours, kHeld, kShow, kRefused},
        {Event::Commit, ours, kHeld, kOtherUser}},
       {line("the listener on [::1]:3780 belongs to another user (mallory)")},
       2},
      {"the hold lost later (the other instance ended and someone took it)",
       {{Event::Commit, ours, sibling, kShow},
        {Event::Call, ours, lost, kShow, kRefused},
        {Event::Commit, ours, lost, kOtherUser}},
       {line(lost.seen)},
       2},
      {"a second instance of this user",
       {{Event::Settle, ours, sibling},
        {Event::Commit, ours, sibling, kShow},
        {Event::Call, ours, sibling, kShow, kGranted}},
       {},
       0},
      // No sign of another user: the document is refused, the grant stays.
      {"committed before the hold was tried",
       {{Event::Commit, ours, {}, kUnverified},
        {Event::Call, ours, kHeld, kShow, kRefused},
        {Event::Commit, ours, kHeld, kShow},
        {Event::Call, ours, kHeld, kShow, kGranted}},
       {"[app_lib][WARN] Refusing the workstation page's commands: [::1]:3780 has not been held "
        "yet"},
       // At the refused commit, and once it has given way to the next.
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder().take();
    auto now = std::make_shared<Step>();
    BridgeGuard guard = make_bridge_guard([now] { return now->hold; }, program_grant_table(),
                                          [now](std::uint16_t) { return now->listeners; });
    int clears = 0;
    guard.pages.connect_cleaner([&clears] { ++clears; });
    for (const Step& step : c.steps) {
      *now = step;
      switch (step.event) {
        case Event::Settle:
          guard.hold_settled();
          break;
        case Event::Commit:
          EXPECT_EQ(guard.pages.document_committed(commit("http://localhost:3780/desktop")),
                    step.verdict);
          break;
        case Event::Call:
          EXPECT_EQ(guard.check(call("http://localhost:3780", "get_system_specs")),
                    step.permission);
          break;
      }
    }
    EXPECT_EQ(recorder().take(), c.lines);
    EXPECT_EQ(clears, c.clears);
  }
}

// A refused document stays refused while it lives, whatever the listeners
// look like later; the next document of the web view is judged afresh, and
// the record follows the document, not the origin of the call.
TEST(PermissionCheckTest, ADocumentLoadedWhileUnverifiedStaysRefused) {
  auto listeners = std::make_shared<Listeners>(Listeners{fail("cannot read")});
  BridgeGuard guard = make_bridge_guard(holding(kHeld), program_grant_table(),
                                        [listeners](std::uint16_t) { return *listeners; });
  EXPECT_EQ(guard.pages.page_origins,
            (std::vector<std::string>{"http://localhost:3780", "http://127.0.0.1:3780"}));
  EXPECT_EQ(guard.pages.document_committed(commit("http://localhost:3780/desktop")),
            host::CommitVerdict::RefusedUnverified);
  *listeners = Listeners{{kOursV4}};
  struct Step {
    const char* what;
    const char* commit_url;  // none: no new document
    const char* origin;
    host::Permission permission;
  };
  const Step steps[] = {
      {"the refused page, once the listeners read well", nullptr, "http://localhost:3780",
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
    if (step.commit_url) {
      EXPECT_EQ(guard.pages.document_committed(commit(step.commit_url)), host::CommitVerdict::Show);
    }
    EXPECT_EQ(guard.check(call(step.origin, "get_system_specs")), step.permission) << step.what;
  }
  // Another web view's documents are its own.
  EXPECT_EQ(guard.check(call("http://localhost:3780", "get_system_specs", "second")),
            host::Permission::Refused);
}

}  // namespace
}  // namespace velmora::bridge
