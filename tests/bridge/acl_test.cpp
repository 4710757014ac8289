#include "bridge/acl.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bridge/grant_table.h"
#include "bridge/origin.h"
#include "host/asset_origin.h"
#include "host/commands.h"

namespace velmora::bridge {
namespace {

// Literals, so the tables below can hold them as C strings.
constexpr const char* kStartPage = host::kAssetOrigin.data();
constexpr const char* kWorkstation = "http://localhost:3780";
constexpr const char* kWorkstationByAddress = "http://127.0.0.1:3780";

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::RunsUnchecked:
      return "runs unchecked";
    case Outcome::Allowed:
      return "allowed";
    case Outcome::Refused:
      return "refused";
  }
  return "?";
}

Decision decide_for(const GrantTable& table, std::string_view origin, std::string_view window,
                    std::string_view key) {
  return decide(table, Caller{key, window, window, classify_origin(origin)});
}

TEST(OriginTest, ClassifiesOnlyTheShellsOwnSchemesOnLocalhostAsLocal) {
  struct Case {
    const char* origin;
    OriginKind kind;
    const char* url;  // nullptr: matches no remote pattern
  };
  const Case cases[] = {
#if defined(_WIN32)
    // The Edge host serves its own pages over http under ".localhost", at
    // no other scheme or port.
    {"http://velmora.localhost", OriginKind::Local, "http://velmora.localhost/"},
    {"https://velmora.localhost", OriginKind::Remote, "https://velmora.localhost/"},
    {"http://velmora-bridge.localhost", OriginKind::Local, "http://velmora-bridge.localhost/"},
    {"http://velmora.localhost:8080", OriginKind::Remote, "http://velmora.localhost:8080/"},
    {"velmora://localhost", OriginKind::Remote, "velmora://localhost/"},
    {"ws://velmora.localhost", OriginKind::Remote, "ws://velmora.localhost/"},
    {"http://evil.localhost", OriginKind::Remote, "http://evil.localhost/"},
    {"http://velmora.localhost.evil.example", OriginKind::Remote,
     "http://velmora.localhost.evil.example/"},
    {"http://xvelmora.localhost", OriginKind::Remote, "http://xvelmora.localhost/"},
#else
    {"velmora://localhost", OriginKind::Local, "velmora://localhost/"},
    {"velmora-bridge://localhost", OriginKind::Local, "velmora-bridge://localhost/"},
    {"velmora://localhost:8080", OriginKind::Remote, "velmora://localhost:8080/"},
    {"http://velmora.localhost", OriginKind::Remote, "http://velmora.localhost/"},
    {"velmora://127.0.0.1", OriginKind::Remote, "velmora://127.0.0.1/"},
    {"velmora://localhost.evil.example", OriginKind::Remote, "velmora://localhost.evil.example/"},
    {"velmora://evil.localhost", OriginKind::Remote, "velmora://evil.localhost/"},
    {"velmorax://localhost", OriginKind::Remote, "velmorax://localhost/"},
#endif
    {"http://localhost:3780", OriginKind::Remote, "http://localhost:3780/"},
    {"http://127.0.0.1:3780", OriginKind::Remote, "http://127.0.0.1:3780/"},
    {"http://[::1]:3780", OriginKind::Remote, "http://[::1]:3780/"},
    {"https://localhost", OriginKind::Remote, "https://localhost/"},
    // Not serialised origins: engines never send these, so nothing matches them.
    {"null", OriginKind::Remote, nullptr},
    {"", OriginKind::Remote, nullptr},
    {"velmora://localhost/", OriginKind::Remote, nullptr},
    {"velmora://localhost/index.html", OriginKind::Remote, nullptr},
    {"VELMORA://LOCALHOST", OriginKind::Remote, nullptr},
    {"velmora://user@localhost", OriginKind::Remote, nullptr},
    {"velmora://localhost:", OriginKind::Remote, nullptr},
    {"velmora://localhost:99999", OriginKind::Remote, nullptr},
    {"velmora://localhost:80x", OriginKind::Remote, nullptr},
    {"velmora:localhost", OriginKind::Remote, nullptr},
    {"://localhost", OriginKind::Remote, nullptr},
    {"http://localhost:3780/desktop", OriginKind::Remote, nullptr},
    {"http://localhost:3780@evil.example", OriginKind::Remote, nullptr},
    {"http://[::1", OriginKind::Remote, nullptr},
    {"http://[::1]x", OriginKind::Remote, nullptr},
    {"http://[zz]:3780", OriginKind::Remote, nullptr},
  };
  for (const auto& c : cases) {
    const CallOrigin origin = classify_origin(c.origin);
    EXPECT_EQ(origin.kind, c.kind) << c.origin;
    if (c.url == nullptr)
      EXPECT_FALSE(origin.url.has_value()) << c.origin << " gave " << origin.url.value_or("");
    else
      EXPECT_EQ(origin.url, c.url) << c.origin;
  }
  // An embedded NUL must not cut the text short.
  const std::string with_nul("velmora://localhost\0.evil", 25);
  EXPECT_EQ(classify_origin(with_nul).kind, OriginKind::Remote);
  EXPECT_FALSE(classify_origin(with_nul).url.has_value());
}

TEST(GlobTest, MatchesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "anything", true},
      {"main-*", "main-2", true},
      {"main-*", "main", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*-editor-*", "a-editor-b", true},
      {"*a*b", "xaxxbxb", true},
      {"*a*b", "xaxxbx", false},
      {"*", "*main", true},
      {"main-*", "main-*x", true},
      {"?", "*", true},
      {"http://localhost:3780/*", "http://localhost:3780/", true},
      {"http://localhost:3780/*", "http://localhost:37800/", false},
      {"http://localhost:3780/*", "http://localhost:3780.evil.example/", false},
      {"http://127.0.0.1:3780/*", "http://127.0.0.1:3780/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;

  // Many stars against a long near-miss: no recursion, finishes at once.
  const std::string pattern = std::string(200, '*') + "b";
  EXPECT_FALSE(glob_match(pattern, std::string(5000, 'a')));
}

TEST(GrantTableTest, LocalTableGivesEachFacilityKeyOneLocalGrantForMain) {
  const GrantTable table = local_grant_table();
  std::map<std::string, int> per_facility;
  for (const auto& [key, grants] : table.allow) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    per_facility[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    const Grant& grant = grants.front();
    EXPECT_EQ(grant.context.kind, ContextKind::Local) << key;
    EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grant.webview_patterns.empty()) << key;
    EXPECT_FALSE(grant.scope.has_value()) << key;
  }
  EXPECT_EQ(table.allow.size(), 98u);
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},   {"process", 2},
      {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_facility, expected);
  for (const char* key : {"plugin:app|shell_version", "plugin:menu|set_as_windows_menu_for_nsapp",
                          "plugin:window|scene_identifier", "plugin:tray|set_temp_dir_path"})
    EXPECT_TRUE(table.allow.contains(key)) << key;
  EXPECT_TRUE(table.deny.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_FALSE(table.own_command_catalogue);
}

// From the workstation page exactly these keys pass; every other key of the
// table, and anything outside it, stays refused.
TEST(GrantTableTest, WorkstationGrantCoversOnlyTheWorkstationsCommands) {
  const std::set<std::string> workstation_keys = {"open_in_browser",
                                                  "read_local_dicom_file",
                                                  "get_system_specs",
                                                  "plugin:updater|check",
                                                  "plugin:updater|download",
                                                  "plugin:updater|install",
                                                  "plugin:updater|download_and_install",
                                                  "plugin:process|exit",
                                                  "plugin:process|restart",
                                                  "plugin:resources|close",
                                                  "plugin:event|emit",
                                                  "plugin:event|emit_to",
                                                  "plugin:event|listen",
                                                  "plugin:event|unlisten"};
  const GrantTable table = program_grant_table();
  std::set<std::string> allowed;
  for (const auto& [key, grants] : table.allow) {
    for (const char* origin : {kWorkstation, kWorkstationByAddress}) {
      if (decide_for(table, origin, "main", key).outcome == Outcome::Allowed)
        allowed.insert(key);
    }
  }
  EXPECT_EQ(allowed, workstation_keys);
  // Nothing the local table allowed was lost on the way.
  for (const auto& [key, grants] : local_grant_table().allow)
    EXPECT_EQ(decide_for(table, kStartPage, "main", key).outcome, Outcome::Allowed) << key;
}

// The whole decision, for the compiled table with and without the workstation
// grant.
TEST(DecisionTest, OutcomesByCallerAndCommand) {
  const GrantTable local_only = local_grant_table();
  const GrantTable program = program_grant_table();
  struct Case {
    const char* what;
    const GrantTable& table;
    const char* origin;
    const char* window;
    const char* key;
    Outcome outcome;
  };
  const Case cases[] = {
      {"own command from start page", local_only, kStartPage, "main", "get_system_specs",
       Outcome::RunsUnchecked},
      {"own command through bridge scheme", local_only, host::kBridgeOrigin.data(), "main",
       "read_local_dicom_file", Outcome::RunsUnchecked},
      {"unknown own command from start page (then not found)", local_only, kStartPage, "main",
       "no_such_command", Outcome::RunsUnchecked},
      {"own command from another local window: no label compared", local_only, kStartPage, "other",
       "open_in_browser", Outcome::RunsUnchecked},
      {"updater check from start page", local_only, kStartPage, "main", "plugin:updater|check",
       Outcome::Allowed},
      {"window query from start page", local_only, kStartPage, "main", "plugin:window|title",
       Outcome::Allowed},
      {"log from start page", local_only, kStartPage, "main", "plugin:log|log", Outcome::Refused},
      {"window close from start page", local_only, kStartPage, "main", "plugin:window|close",
       Outcome::Refused},
      {"app hide from start page", local_only, kStartPage, "main", "plugin:app|app_hide",
       Outcome::Refused},
      {"facility key in another case", local_only, kStartPage, "main", "plugin:Updater|check",
       Outcome::Refused},
      {"facility command from window `main2`", local_only, kStartPage, "main2",
       "plugin:updater|check", Outcome::Refused},
      {"facility command from window `Main`", local_only, kStartPage, "Main", "plugin:process|exit",
       Outcome::Refused},
      // The channel fetch: only for a caller holding some grant.
      {"channel fetch from start page", local_only, kStartPage, "main", "plugin:channel|fetch",
       Outcome::Allowed},
      {"channel fetch from another origin", program, "https://evil.example", "main",
       "plugin:channel|fetch", Outcome::Refused},
      {"channel fetch from the start page in another window", program, kStartPage, "other",
       "plugin:channel|fetch", Outcome::Refused},
      {"channel fetch from the workstation", program, kWorkstation, "main", "plugin:channel|fetch",
       Outcome::Allowed},
      {"channel fetch from the workstation, no workstation grant", local_only, kWorkstation, "main",
       "plugin:channel|fetch", Outcome::Refused},
      {"workstation, no workstation grant: updater check", local_only, kWorkstation, "main",
       "plugin:updater|check", Outcome::Refused},
      {"workstation, no workstation grant: own command", local_only, kWorkstation, "main",
       "get_system_specs", Outcome::Refused},
      {"workstation by address, no workstation grant", local_only, kWorkstationByAddress, "main",
       "plugin:process|exit", Outcome::Refused},
      {"workstation: updater check", program, kWorkstation, "main", "plugin:updater|check",
       Outcome::Allowed},
      {"workstation by address: own command", program, kWorkstationByAddress, "main",
       "read_local_dicom_file", Outcome::Allowed},
      {"workstation: unknown own command", program, kWorkstation, "main", "no_such_command",
       Outcome::Refused},
      {"workstation: log", program, kWorkstation, "main", "plugin:log|log", Outcome::Refused},
      {"workstation: local-only facility key", program, kWorkstation, "main", "plugin:app|version",
       Outcome::Refused},
      {"workstation in another window", program, kWorkstation, "other", "get_system_specs",
       Outcome::Refused},
      {"backend address on IPv6", program, "http://[::1]:3780", "main", "get_system_specs",
       Outcome::Refused},
      {"other port on localhost", program, "http://localhost:3781", "main", "get_system_specs",
       Outcome::Refused},
      {"https on the backend's port", program, "https://localhost:3780", "main", "get_system_specs",
       Outcome::Refused},
      {"remote frame inside the start page", program, "https://evil.example", "main",
       "plugin:updater|check", Outcome::Refused},
      {"null origin, own command", program, "null", "main", "get_system_specs", Outcome::Refused},
      {"empty origin, facility command", program, "", "main", "plugin:updater|check",
       Outcome::Refused},
      {"origin with a path", program, "http://localhost:3780/desktop", "main", "get_system_specs",
       Outcome::Refused},
      {"start page still allowed with the workstation grant", program, kStartPage, "main",
       "plugin:process|restart", Outcome::Allowed},
  };
  for (const auto& c : cases) {
    const Decision decision = decide_for(c.table, c.origin, c.window, c.key);
    EXPECT_EQ(decision.outcome, c.outcome) << c.what << ": got " << outcome_name(decision.outcome);
    EXPECT_EQ(decision.grants.empty(), c.outcome != Outcome::Allowed) << c.what;
  }
  EXPECT_EQ(host::refusal_text("plugin:log|log"), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(host::refusal_text("get_system_specs"), "Command get_system_specs not allowed by ACL");
}

// Rules the compiled table does not exercise: the deny-list, web view
// patterns and the own-command catalogue flag.
TEST(DecisionTest, DenyListWebViewPatternsAndCatalogueFlag) {
  const Grant local_any{GrantContext{ContextKind::Local, {}}, {"*"}, {}, {}};
  const Grant editor_views{GrantContext{ContextKind::Local, {}}, {}, {"editor-*"}, {}};
  const Grant remote_main{
      GrantContext{ContextKind::Remote, {"https://app.example/*"}}, {"main"}, {}, {}};
  GrantTable table;
  table.allow["plugin:a|x"] = {local_any};
  table.deny["plugin:a|x"] = {remote_main};  // denies remote callers only
  table.allow["plugin:a|y"] = {local_any, editor_views};
  table.deny["plugin:a|y"] = {local_any};
  table.allow["plugin:a|z"] = {editor_views, remote_main};
  table.allow["own"] = {remote_main};

  struct Case {
    const char* what;
    const char* origin;
    const char* window;
    const char* webview;
    const char* key;
    bool catalogue;
    Outcome outcome;
    std::size_t grants;
  };
  const Case cases[] = {
      {"deny of another context leaves allow", kStartPage, "w", "v", "plugin:a|x", false,
       Outcome::Allowed, 1},
      {"deny matching the context wins", kStartPage, "w", "editor-1", "plugin:a|y", false,
       Outcome::Refused, 0},
      {"web view pattern alone admits", kStartPage, "w", "editor-1", "plugin:a|z", false,
       Outcome::Allowed, 1},
      {"neither pattern matches", kStartPage, "w", "viewer", "plugin:a|z", false, Outcome::Refused,
       0},
      {"remote grant, matching URL", "https://app.example", "main", "v", "plugin:a|z", false,
       Outcome::Allowed, 1},
      {"remote grant, other URL", "https://app.example.net", "main", "v", "plugin:a|z", false,
       Outcome::Refused, 0},
      {"catalogue flag makes local own commands looked up", kStartPage, "main", "main", "own", true,
       Outcome::Refused, 0},
      {"catalogue flag, remote own command granted", "https://app.example", "main", "main", "own",
       true, Outcome::Allowed, 1},
  };
  for (const auto& c : cases) {
    table.own_command_catalogue = c.catalogue;
    const Decision decision =
        decide(table, Caller{c.key, c.window, c.webview, classify_origin(c.origin)});
    EXPECT_EQ(decision.outcome, c.outcome) << c.what << ": got " << outcome_name(decision.outcome);
    EXPECT_EQ(decision.grants.size(), c.grants) << c.what;
  }
}

}  // namespace
}  // namespace velmora::bridge
