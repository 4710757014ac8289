/*
 * Runs the signature verifier against key and signature files from the minisign tool and against
 * damaged copies of them. Keys and signatures travel as Base64 of a whole text file, and some
 * lines in that file are Base64 again, so the helpers unwrap a layer, change one thing and wrap it
 * back up. The fixtures are loaded into statics shared by the suite, and tests alter copies.
 * Further tests compare piecewise with whole-buffer verification and pin down the Base64 decoder
 * and the version comparison the verifier depends on.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/update/signed_fixtures.h"

namespace velmora::update {
namespace {

using testing::base64;
using testing::fixture_base64;

constexpr const char* kVerifyFailed = "The signature verification failed";
constexpr const char* kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupported =
    "This signature algorithm is not supported by this implementation";
constexpr const char* kRequireText =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// Uses the decoder under test. A refusal is recorded as a failure and yields an empty string, so
// the caller continues.
std::string unbase64(const std::string& text) {
  auto decoded = decode_base64(text);
  EXPECT_TRUE(decoded.has_value()) << text;
  return decoded.value_or("");
}

// A line counts only once its newline is found, so text after the last newline is dropped: "a\nb"
// gives just "a". Files that end in a newline survive lines_of followed by join unchanged.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(file.substr(start, end - start));
  return lines;
}

std::string join(const std::vector<std::string>& lines, const char* eol = "\n") {
  std::string out;
  for (const auto& line : lines) out += line + eol;
  return out;
}

// The Base64 file with line `index` replaced by what `change` makes of it.
template <class Change>
std::string edit_line(const std::string& file_base64, std::size_t index, Change change) {
  auto lines = lines_of(unbase64(file_base64));
  lines.at(index) = change(lines.at(index));
  return base64(join(lines));
}

// A Base64 line whose decoded bytes `change` edits.
template <class Change>
std::string edit_bytes(const std::string& line, Change change) {
  // The callback edits the bytes in place and may change their number, and the result is encoded
  // afresh, so the line remains valid Base64 whatever was done to it.
  std::string bytes = unbase64(line);
  change(bytes);
  return base64(bytes);
}

// Base64 of `bytes` with the unused low bits of the last symbol set: the
// same bytes to a lenient decoder, not canonical.
std::string non_canonical_base64(std::string bytes) {
  while (bytes.size() % 3 == 0) bytes += ' ';
  // The padding loop above guarantees at least one `=`; without it the last symbol would have no
  // unused bits to set.
  std::string text = base64(bytes);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t last = text.find('=') - 1;
  // Canonical text has zeros in the unused bits, so the symbol's index is a multiple of 4 or 16
  // and adding one cannot run off the alphabet. For "M", "TQ==" becomes "TR==".
  text[last] = alphabet[alphabet.find(text[last]) + 1];
  return text;
}

// Made by the real tool at build time (make_minisign_fixtures.sh).
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pub = fixture_base64("main.pub");
    s_other_pub = fixture_base64("other.pub");
    s_package = testing::fixture_bytes("package.bin");
    s_hashed = fixture_base64("hashed.minisig");
    s_hashed_v = fixture_base64("hashed-v.minisig");
    s_hashed_other_version = fixture_base64("hashed-other-version.minisig");
    s_hashed_no_version = fixture_base64("hashed-no-version.minisig");
    s_legacy = fixture_base64("legacy.minisig");
    s_other_key = fixture_base64("other-key.minisig");
  }

  // Fixtures are checked before each test because a fatal failure in SetUp keeps the test body
  // from running, so a missing file is reported as such and not as a string of verification
  // errors.
  void SetUp() override {
    ASSERT_FALSE(s_pub.empty() || s_other_pub.empty())
        << "no key pairs in " << testing::fixture_folder();
    // The exact size matters: the tests below flip bytes 40000 and 65535, the latter being the
    // last one.
    ASSERT_EQ(s_package.size(), 65536u) << "no package in " << testing::fixture_folder();
    for (const std::string* signature : {&s_hashed, &s_hashed_v, &s_hashed_other_version,
                                         &s_hashed_no_version, &s_legacy, &s_other_key}) {
      ASSERT_FALSE(signature->empty()) << "a signature is missing in " << testing::fixture_folder();
    }
  }

  static inline std::string s_pub, s_other_pub, s_package;
  static inline std::string s_hashed, s_hashed_v, s_hashed_other_version, s_hashed_no_version,
      s_legacy, s_other_key;
};

struct VerifyCase {
  const char* name;
  std::string pubkey;
  std::string signature;
  std::string package;
  // Rows are filled by position, so one that expects an error must spell this flag out even when
  // it is false.
  bool require_signed_version = false;
  std::optional<std::string> error = std::nullopt;  // none: verifies
};

TEST_F(MinisignTest, VerifiesSignaturesMadeByTheTool) {
  std::string tampered = s_package;
  tampered[40000] ^= 0x01;
  const auto crlf = [](const std::string& file) {
    return base64(join(lines_of(unbase64(file)), "\r\n"));
  };
  // The key file's bytes stay readable to a lenient decoder, so this row fails purely on the
  // strictness of the outer Base64.
  const std::string bad_key = non_canonical_base64(unbase64(s_pub));
  // Damage to the outer Base64 is reported in detail, with offset or length, while damage to a
  // line inside the file gives the general kInvalidEncoding. The shortened global signature is
  // still decodable: 84 of its 88 symbols make 63 bytes instead of 64, so the length is what
  // fails. Dropping 8 characters from the trusted comment line removes "trusted " and leaves
  // "comment: ".
  const VerifyCase cases[] = {
      {"pre-hashed", s_pub, s_hashed, s_package},
      {"legacy over the data", s_pub, s_legacy, s_package},
      {"signed version with a leading v, only the first mark counts", s_pub, s_hashed_v, s_package,
       true},
      {"CRLF lines in both files", crlf(s_pub), crlf(s_hashed), s_package},
      {"no version mark", s_pub, s_hashed_no_version, s_package},
      {"no version mark when one is required", s_pub, s_hashed_no_version, s_package, true,
       kRequireText},
      {"signed for another version", s_pub, s_hashed_other_version, s_package, false,
       "The update was signed for version 1.3.0 but the update endpoint announced version 1.2.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"key from another pair", s_pub, s_other_key, s_package, false, kOtherKey},
      {"another pair's signature carrying this key's id", s_pub,
       edit_line(s_other_key, 1,
                 [](const std::string& line) {
                   return edit_bytes(line, [](std::string& b) {
                     // After two algorithm bytes, bytes 2 to 9 hold the key id in both kinds of
                     // file. With this key's id copied in, the id comparison passes and the
                     // mismatch shows up in the cryptographic check, hence kVerifyFailed rather
                     // than kOtherKey.
                     b.replace(2, 8, unbase64(lines_of(unbase64(s_pub))[1]).substr(2, 8));
                   });
                 }),
       s_package, false, kVerifyFailed},
      {"tampered package, pre-hashed", s_pub, s_hashed, tampered, false, kVerifyFailed},
      {"tampered package, legacy", s_pub, s_legacy, tampered, false, kVerifyFailed},
      {"trusted comment edited after signing", s_pub,
       edit_line(s_hashed, 2,
                 [](const std::string&) {
                   // Version 1.2.1 also differs from the announced 1.2.0, yet the expected error
                   // is the failed signature. The comment must therefore be authenticated before
                   // the version in it is compared.
                   return std::string("trusted comment: timestamp:1700000000\tversion:1.2.1");
                 }),
       s_package, false, kVerifyFailed},
      {"truncated signature file", s_pub,
       base64(lines_of(unbase64(s_hashed))[0] + "\n" + lines_of(unbase64(s_hashed))[1] + "\n"),
       s_package, false, kInvalidEncoding},
      {"trusted comment line without its prefix", s_pub,
       edit_line(s_hashed, 2, [](const std::string& line) { return line.substr(8); }), s_package,
       false, kInvalidEncoding},
      {"global signature cut short", s_pub,
       edit_line(s_hashed, 3, [](const std::string& line) { return line.substr(0, 84); }),
       s_package, false, kInvalidEncoding},
      {"key line of the wrong length",
       edit_line(s_pub, 1,
                 [](const std::string& line) {
                   // Leaves 41 of the key's 42 bytes (2 algorithm, 8 id, 32 key), still properly
                   // encoded, so the length check has to catch it.
                   return edit_bytes(line, [](std::string& b) { b.pop_back(); });
                 }),
       s_hashed, s_package, false, kInvalidEncoding},
      {"key line that is not Base64",
       edit_line(s_pub, 1, [](const std::string& line) { return "#" + line.substr(1); }), s_hashed,
       s_package, false, kInvalidEncoding},
      {"signature algorithm unknown", s_pub,
       edit_line(s_hashed, 1,
                 [](const std::string& line) {
                   // Changes one algorithm byte and keeps the length, so the line gets past the
                   // encoding checks and is refused for its algorithm.
                   return edit_bytes(line, [](std::string& b) { b[1] = 'x'; });
                 }),
       s_package, false, kUnsupported},
      {"key algorithm unknown",
       edit_line(s_pub, 1,
                 [](const std::string& line) {
                   return edit_bytes(line, [](std::string& b) { b[0] = 'R'; });
                 }),
       s_hashed, s_package, false, kUnsupported},
      {"signature not valid Base64", s_pub, "!" + s_hashed.substr(1), s_package, false,
       "invalid Base64: byte 0x21 at offset 0 is not a Base64 symbol"},
      {"key and signature both broken: the key is reported", "AAA", "!!!!", s_package, false,
       "invalid Base64: the length 3 is not a multiple of 4"},
      {"key not in canonical Base64", bad_key, s_hashed, s_package, false,
       fmt::format("invalid Base64: the symbol at offset {} is not in canonical form (it sets "
                   "bits past the end of the data)",
                   bad_key.find('=') - 1)},
      {"signature that decodes to bytes that are not text", s_pub, base64("\xff\xfe\x00\x01"),
       s_package, false,
       fmt::format("failed to decode the Base64 text `{}`: it must be valid Base64, and it must "
                   "be the contents of the package's `.sig` signature file",
                   base64("\xff\xfe\x00\x01"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The announced version is 1.2.0 in all rows, which is why the fixture signed for 1.3.0 is
    // refused.
    const VerifyRules rules{c.pubkey, c.signature, "1.2.0", c.require_signed_version};
    auto result = verify_package(rules, c.package);
    if (c.error.has_value()) {
      // Must be fatal, since the next line reads error(), which a successful result does not have.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
  }
}

TEST_F(MinisignTest, StreamingVerifierMatchesTheWholeBuffer) {
  // Pieces of odd sizes, as the network hands them over.
  for (const std::string* signature : {&s_hashed, &s_legacy}) {
    for (const bool tamper : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", signature == &s_hashed ? "pre-hashed" : "legacy",
                               tamper ? "tampered" : "intact"));
      std::string package = s_package;
      // The changed byte is the very last one, so it lies in the short final piece and a verifier
      // that lost its tail would be found out.
      if (tamper)
        package[65535] = static_cast<char>(package[65535] ^ 0x55);
      PackageVerifier verifier(VerifyRules{s_pub, *signature, "1.2.0", false});
      // 65536 bytes in steps of 4093 make 16 full pieces and a last one of 48 bytes, which substr
      // shortens by itself.
      for (std::size_t at = 0; at < package.size(); at += 4093)
        verifier.update(std::string_view(package).substr(at, 4093));
      // The whole package is handed over again at the end. A legacy signature covers the data
      // itself rather than its hash, so it cannot be settled from a running hash of the pieces.
      auto result = verifier.finish(package);
      EXPECT_EQ(result.has_value(), !tamper);
    }
  }
}

TEST(Base64Test, OnlyCanonicalStandardBase64Decodes) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // none: refused
    const char* error_part = "";
  };
  // Symbols are checked before the length: "TWF u" has five characters but is refused for the
  // space at offset 3. The canonical rows turn on unused bits: in "TWE=" E is 4, binary 000100,
  // whose two low bits are clear, while F in "TWF=" is 5 and sets one. "T===" fails because a
  // single symbol carries 6 bits, less than a byte.
  const Case cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"TWF", std::nullopt, "the length 3 is not a multiple of 4"},
      {"TWE", std::nullopt, "the length 3"},
      {"TQ", std::nullopt, "the length 2"},
      {"TWF u", std::nullopt, "byte 0x20 at offset 3"},
      {"TWFu\n", std::nullopt, "byte 0x0A at offset 4"},
      {"TW-_", std::nullopt, "byte 0x2D at offset 2"},
      {"TWF=TWFu", std::nullopt, "a symbol follows the padding at offset 4"},
      {"T===", std::nullopt, "padding starts too early"},
      {"TWF=", std::nullopt, "offset 2 is not in canonical form"},
      {"TR==", std::nullopt, "offset 1 is not in canonical form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    if (c.bytes.has_value()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.bytes);
    } else {
      ASSERT_FALSE(decoded.has_value()) << *decoded;
      // rfind with position 0 can match only at the start, so this demands the prefix and not just
      // its presence somewhere.
      EXPECT_EQ(decoded.error().message.rfind("invalid Base64: ", 0), 0u);
      EXPECT_NE(decoded.error().message.find(c.error_part), std::string::npos)
          << decoded.error().message;
    }
  }
}

TEST(SignedVersionTest, ComparesAsVersionsWhenBothParseElseAsWritten) {
  struct Case {
    const char* signed_version;
    const char* announced;
    bool match;
  };
  // Leading v's are ignored only when both sides parse. "v1.2" and "1.2" lack a patch number, so
  // they are compared as text and differ. "1.02.0" does not parse either, because of its leading
  // zero, and as text it is not "1.2.0".
  const Case cases[] = {
      {"1.2.0", "1.2.0", true},
      {"v1.2.0", "1.2.0", true},
      {"vvv1.2.0", "v1.2.0", true},
      {"1.2.0-rc.1", "1.2.0-rc.1", true},
      {"1.2.0", "1.2.1", false},
      {"1.2.0+build.7", "1.2.0", false},  // metadata orders versions here
      {"1.2.0-rc.1", "1.2.0", false},
      {"", "1.2.0", false},
      {"1.2", "1.2", true},  // neither parses: equal as written
      {"v1.2", "1.2", false},
      {"nightly", "nightly", true},
      {"1.02.0", "1.2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signed_version_matches(c.signed_version, c.announced), c.match)
        << c.signed_version << " / " << c.announced;
  }
}

}  // namespace
}  // namespace velmora::update
