#include "bridge/document_trust.h"

#include <gtest/gtest.h>

namespace velmora::bridge {
namespace {

TEST(DocumentTrustTest, OriginsOfCommittedDocuments) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:3780/desktop", "http://localhost:3780"},
      {"http://127.0.0.1:3780/?a#b", "http://127.0.0.1:3780"},
      {"http://localhost:3780", "http://localhost:3780"},
      {"velmora://localhost/index.html", "velmora://localhost"},
      {"http://[::1]:3780/desktop", "http://[::1]:3780"},
      // User information is never part of an origin; such an address is none.
      {"http://localhost:3780@evil.example/", ""},
      {"http://evil.example@localhost:3780/", ""},
      {"about:blank", ""},
      {"data:text/html,<p>", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of_url(url), origin) << url;
}

TEST(DocumentTrustTest, WorkstationOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3780", true},  {"http://127.0.0.1:3780", true},
      {"http://localhost:3781", false}, {"https://localhost:3780", false},
      {"http://[::1]:3780", false},     {"http://localhost", false},
      {"velmora://localhost", false},   {"http://localhost:3780/desktop", false},
      {"http://LOCALHOST:3780", false}, {"", false},
  };
  for (const auto& [origin, workstation] : cases)
    EXPECT_EQ(is_workstation_origin(origin), workstation) << origin;
}

// One web view's history, step by step: each step is a commit (with the
// listeners' state at that moment), a distrust found at a call, or nothing,
// followed by the question for one calling origin.
TEST(DocumentTrustTest, DecisionsFollowTheDocumentNotTheMoment) {
  enum class Event { None, Commit, Distrust, Forget };
  struct Step {
    const char* what;
    Event event;
    const char* origin;  // of the commit
    bool listeners_trusted;
    const char* caller;
    bool admitted;
  };
  constexpr const char* kWs = "http://localhost:3780";
  constexpr const char* kWsAddress = "http://127.0.0.1:3780";
  const Step steps[] = {
      {"nothing committed yet", Event::None, "", false, kWs, false},
      {"start page", Event::Commit, "velmora://localhost", true, kWs, false},
      {"workstation, trusted", Event::Commit, kWs, true, kWs, true},
      {"its frame of the address origin", Event::None, "", false, kWsAddress, true},
      {"a caller of another origin", Event::None, "", false, "https://example.org", false},
      {"distrusted at a call", Event::Distrust, "", false, kWs, false},
      {"stays so", Event::None, "", false, kWs, false},
      {"reloaded, trusted", Event::Commit, kWs, true, kWs, true},
      {"loaded while untrusted", Event::Commit, kWsAddress, false, kWsAddress, false},
      {"still the same document", Event::None, "", false, kWs, false},
      {"another port is no workstation", Event::Commit, "http://localhost:3781", true,
       "http://localhost:3781", false},
      {"workstation again", Event::Commit, kWsAddress, true, kWs, true},
      {"web view gone", Event::Forget, "", false, kWs, false},
  };
  DocumentTrust trust;
  for (const Step& step : steps) {
    switch (step.event) {
      case Event::Commit:
        trust.committed("main", step.origin, step.listeners_trusted);
        break;
      case Event::Distrust:
        trust.distrust("main");
        break;
      case Event::Forget:
        trust.forget("main");
        break;
      case Event::None:
        break;
    }
    EXPECT_EQ(trust.admits("main", step.caller), step.admitted) << step.what;
    EXPECT_FALSE(trust.admits("other", step.caller)) << step.what << ": another web view";
  }
}

}  // namespace
}  // namespace velmora::bridge
