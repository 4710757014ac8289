// The order of the start-up clearing and the first pages it holds back.

#include "host/clearing_gate.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

using Pages = std::vector<std::pair<std::string, std::string>>;

TEST(ClearingGate, WithNothingGuardedEveryPageLoadsAtOnce) {
  ClearingGate gate(false);
  EXPECT_TRUE(gate.admit_first_page("main", "velmora://localhost/"));
  EXPECT_FALSE(gate.replace_held("main", "http://localhost:3780/"));
}

TEST(ClearingGate, FirstPagesWaitForTheStartUpClearingAndLaterAddressesTakeTheirPlace) {
  ClearingGate gate(true);
  EXPECT_FALSE(gate.admit_first_page("main", "velmora://localhost/"));
  ASSERT_TRUE(gate.begin_clearing());
  EXPECT_FALSE(gate.admit_first_page("second", "velmora://localhost/two"));
  // The start page navigates on before the clearing has ended: that address,
  // not the start page, is what the window must end up showing.
  EXPECT_TRUE(gate.replace_held("main", "http://localhost:3780/"));
  EXPECT_FALSE(gate.replace_held("other", "http://localhost:3780/"));

  const auto ended = gate.clearing_ended();
  EXPECT_EQ(ended.release,
            (Pages{{"main", "http://localhost:3780/"}, {"second", "velmora://localhost/two"}}));
  EXPECT_FALSE(ended.clear_again);
  // Open from now on, through any later clearing.
  EXPECT_FALSE(gate.replace_held("main", "http://localhost:3780/again"));
  ASSERT_TRUE(gate.begin_clearing());
  EXPECT_TRUE(gate.admit_first_page("third", "velmora://localhost/"));
}

TEST(ClearingGate, RequestsWhileAClearingRunsMergeIntoOneMore) {
  ClearingGate gate(false);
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
