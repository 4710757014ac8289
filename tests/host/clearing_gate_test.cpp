// The order of the start-up clearing and the navigations it holds back.

#include "host/clearing_gate.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

using Pages = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kWorkstation = {"http://localhost:3780", "http://127.0.0.1:3780"};

TEST(ClearingGate, GuardsTheDocumentsOfItsOriginsOnly) {
  const ClearingGate gate(kWorkstation);
  struct Case {
    const char* url;
    bool guarded;
  };
  const Case cases[] = {
      {"http://localhost:3780", true},           {"http://localhost:3780/desktop", true},
      {"http://127.0.0.1:3780/?study=1", true},  {"http://localhost:3780#top", true},
      {"http://localhost:37800/", false},        {"http://localhost:378/", false},
      {"https://localhost:3780/", false},        {"http://localhost/", false},
      {"velmora://localhost/index.html", false}, {"http://[::1]:3780/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gate.guards(c.url), c.guarded) << c.url;
}

TEST(ClearingGate, WithNothingGuardedEverythingGoesOnAtOnce) {
  ClearingGate gate({});
  EXPECT_FALSE(gate.closed());
  EXPECT_TRUE(gate.admit("main", "http://localhost:3780/desktop"));
}

TEST(ClearingGate, GuardedNavigationsWaitForTheStartUpClearingAndTheLastAddressWins) {
  ClearingGate gate(kWorkstation);
  ASSERT_TRUE(gate.closed());
  ASSERT_TRUE(gate.begin_clearing());
  // The start page is compiled in: it shows while the clearing runs.
  EXPECT_TRUE(gate.admit("main", "velmora://localhost/"));
  // Its hand-over to the backend waits; a later address for the window
  // takes the held one's place.
  EXPECT_FALSE(gate.admit("main", "http://localhost:3780/desktop"));
  EXPECT_FALSE(gate.admit("main", "http://127.0.0.1:3780/desktop"));
  EXPECT_FALSE(gate.admit("second", "http://localhost:3780/second"));
  // An address that need not wait goes on and drops the held one.
  EXPECT_TRUE(gate.admit("second", "velmora://localhost/again"));

  const auto ended = gate.clearing_ended();
  EXPECT_EQ(ended.release, (Pages{{"main", "http://127.0.0.1:3780/desktop"}}));
  EXPECT_FALSE(ended.clear_again);
  // Open from now on, through any later clearing.
  EXPECT_FALSE(gate.closed());
  ASSERT_TRUE(gate.begin_clearing());
  EXPECT_TRUE(gate.admit("main", "http://localhost:3780/desktop"));
}

TEST(ClearingGate, RequestsWhileAClearingRunsMergeIntoOneMore) {
  ClearingGate gate({});
  ASSERT_TRUE(gate.begin_clearing());
  EXPECT_FALSE(gate.begin_clearing());
  EXPECT_FALSE(gate.begin_clearing());
  auto ended = gate.clearing_ended();
  EXPECT_TRUE(ended.clear_again);
  EXPECT_TRUE(ended.release.empty());
  // The one more counts as running until it ends.
  EXPECT_TRUE(gate.clearing());
  EXPECT_FALSE(gate.begin_clearing());
  EXPECT_TRUE(gate.clearing_ended().clear_again);
  EXPECT_FALSE(gate.clearing_ended().clear_again);
  EXPECT_FALSE(gate.clearing());
}

}  // namespace
}  // namespace velmora::host
