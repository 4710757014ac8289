// The order of the start-up clearing and the navigations it holds back.

#include "host/clearing_gate.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

using Pages = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kWorkstation = {"http://localhost:3780", "http://127.0.0.1:3780"};

TEST(ClearingGate, GuardsTheDocumentsOfItsOriginsOnly) {
  const ClearingGate gate(kWorkstation, true);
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

// A clean start (no marker left by an earlier run) clears nothing and holds
// nothing; nor does a gate with nothing to guard.
TEST(ClearingGate, WithoutAMarkerOrAnythingGuardedEverythingGoesOnAtOnce) {
  for (ClearingGate gate : {ClearingGate({}, true), ClearingGate(kWorkstation, false)}) {
    EXPECT_FALSE(gate.closed());
    EXPECT_TRUE(gate.admit("main", "http://localhost:3780/desktop"));
  }
}

TEST(ClearingGate, GuardedNavigationsWaitForTheStartUpClearingAndTheLastAddressWins) {
  ClearingGate gate(kWorkstation, true);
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

  const auto ended = gate.clearing_ended(true);
  EXPECT_EQ(ended.release, (Pages{{"main", "http://127.0.0.1:3780/desktop"}}));
  EXPECT_FALSE(ended.clear_again);
  // Open from now on, through any later clearing.
  EXPECT_FALSE(gate.closed());
  ASSERT_TRUE(gate.begin_clearing());
  EXPECT_TRUE(gate.admit("main", "http://localhost:3780/desktop"));
}

TEST(ClearingGate, RequestsWhileAClearingRunsMergeIntoOneMore) {
  ClearingGate gate({}, false);
  ASSERT_TRUE(gate.begin_clearing());
  EXPECT_FALSE(gate.begin_clearing());
  EXPECT_FALSE(gate.begin_clearing());
  auto ended = gate.clearing_ended(true);
  EXPECT_TRUE(ended.clear_again);
  EXPECT_TRUE(ended.release.empty());
  // The one more counts as running until it ends.
  EXPECT_TRUE(gate.clearing());
  EXPECT_FALSE(gate.begin_clearing());
  EXPECT_TRUE(gate.clearing_ended(true).clear_again);
  EXPECT_FALSE(gate.clearing_ended(true).clear_again);
  EXPECT_FALSE(gate.clearing());
}

// The marker goes only after a start-up clearing that ended well with none
// asked for after it: a clearing during the run may end before what a
// refused document left has reached the engine's cache, so the next start
// clears again.
TEST(ClearingGate, OnlyTheStartUpClearingRemovesTheMarker) {
  struct End {
    int asked;  // requests before this end (the first begins the clearing)
    bool succeeded;
    bool clear_again;
    bool remove_marker;
  };
  struct Case {
    const char* what;
    bool marker_found;
    std::vector<End> ends;
  };
  const Case cases[] = {
      {"start-up clearing, then one during the run",
       true,
       {{1, true, false, true}, {1, true, false, false}}},
      {"start-up clearing failed", true, {{1, false, false, false}}},
      {"a request during the start-up clearing",
       true,
       {{2, true, true, false}, {0, true, false, false}}},
      {"clean start, clearings during the run",
       false,
       {{1, true, false, false}, {2, true, true, false}, {0, true, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearingGate gate(kWorkstation, c.marker_found);
    for (const End& end : c.ends) {
      for (int i = 0; i < end.asked; ++i) (void)gate.begin_clearing();
      ASSERT_TRUE(gate.clearing());
      const auto ended = gate.clearing_ended(end.succeeded);
      EXPECT_EQ(ended.clear_again, end.clear_again);
      EXPECT_EQ(ended.remove_marker, end.remove_marker);
    }
    EXPECT_FALSE(gate.clearing());
  }
}

}  // namespace
}  // namespace velmora::host
