/*
 * Turns text into Version values and checks how they order, how they are written back, which text
 * is refused and when a release is offered as an update. The order is total down to the build
 * metadata, and the offer cases depend on that: two builds of one version count as different
 * releases.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::update {
namespace {

// EXPECT is used because ASSERT cannot return from a function that gives a value. On bad text the
// failure is recorded and a default Version goes back, so the calling test carries on.
Version v(const std::string& text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
  return parsed.value_or(Version{});
}

// Each entry orders strictly below the next; every pair is checked both ways.
TEST(SemverTest, PrecedenceChainIncludingBuildMetadata) {
  // Numeric identifiers compare as numbers, so beta.2 is below beta.11, and they rank below words,
  // so alpha.1 is below alpha.beta. A pre-release is below its release. Unlike SemVer's own
  // precedence, build metadata counts: none is lowest, then +2, +2.0, +10, +a. The last entry has
  // the largest unsigned 64-bit number as its major.
  const std::vector<std::string> chain = {"0.9.99",
                                          "1.0.0-0.3.7",
                                          "1.0.0-alpha",
                                          "1.0.0-alpha.1",
                                          "1.0.0-alpha.beta",
                                          "1.0.0-beta",
                                          "1.0.0-beta.2",
                                          "1.0.0-beta.11",
                                          "1.0.0-rc.1",
                                          "1.0.0",
                                          "1.0.0+1",
                                          "1.0.0+2",
                                          "1.0.0+2.0",
                                          "1.0.0+10",
                                          "1.0.0+10.a",
                                          "1.0.0+a",
                                          "1.0.0+b",
                                          "1.0.1",
                                          "1.1.0",
                                          "1.10.0",
                                          "2.0.0",
                                          "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      // Comparing the positions gives the expected order, including equality where i and j are the
      // same.
      const auto expected = i <=> j;
      EXPECT_EQ(v(chain[i]) <=> v(chain[j]), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemverTest, NumericIdentifiersCompareByValueBeyondIntegerRange) {
  // Both numbers exceed 64 bits, and the larger has one digit more. Plain text comparison would
  // put the 9s above the 1 and fail here.
  EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
  EXPECT_LT(v("1.0.0+99999999999999999999"), v("1.0.0+100000000000000000000"));
}

TEST(SemverTest, FormatWritesBackWhatWasParsed) {
  // Leading zeros in build metadata, as in 007, must survive; in a pre-release they are refused,
  // as 1.2.3-01 shows below.
  for (const char* text :
       {"0.0.0", "1.2.3", "1.0.0-alpha.1", "1.0.0+build.007", "10.20.30-rc.1+x-y.5"}) {
    EXPECT_EQ(format_version(v(text)), text);
  }
}

TEST(SemverTest, RejectsMalformedText) {
  // The last entry is 2 to the power of 64, one more than the largest major accepted in the chain
  // above.
  const std::vector<std::string> bad = {
      "",          "1",      "1.2",    "1.2.3.4",  "v1.2.3",     "01.2.3",
      "1.02.3",    "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
      "1.2.3+a_b", "1.2.x",  " 1.2.3", "1.2.3 ",   "-1.2.3",     "18446744073709551616.0.0"};
  for (const auto& text : bad) {
    EXPECT_FALSE(parse_version(text).has_value()) << "accepted: '" << text << "'";
  }
}

TEST(SemverTest, OfferRule) {
  struct Case {
    const char* current;
    const char* release;
    bool allow_downgrades;
    bool offered;
  };
  // Without downgrades a release must order strictly above the current version. With them any
  // different version is offered, so 1.2.0 to 1.0.0 passes, but an equal one still is not.
  const Case cases[] = {
      {"1.0.0", "1.2.0", false, true},      {"1.0.0", "1.0.0", false, false},
      {"1.2.0", "1.0.0", false, false},     {"1.0.0+1", "1.0.0+2", false, true},
      {"1.0.0+2", "1.0.0+1", false, false}, {"1.0.0-rc.1", "1.0.0", false, true},
      {"1.2.0", "1.0.0", true, true},       {"1.0.0", "1.0.0", true, false},
      {"1.0.0+2", "1.0.0+1", true, true},   {"1.0.0", "1.0.0+1", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_offered(v(c.current), v(c.release), c.allow_downgrades), c.offered)
        << c.current << " -> " << c.release << " downgrades=" << c.allow_downgrades;
  }
}

}  // namespace
}  // namespace velmora::update
