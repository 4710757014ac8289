/*
 * Verifies an update package against a minisign public key and signature, each passed as the
 * Base64 of a whole text file whose lines hold Base64 again. The readers decode the file, split it
 * into lines and cut the fixed byte layout apart. PackageVerifier parses both inputs when
 * constructed and keeps their errors for finish; update feeds the hash, and finish checks the key
 * id, the package signature, the global signature and then the signed version. Pieces must be
 * passed to update in package order before the single call to finish.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "update/semver.h"

namespace velmora::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Two algorithm bytes, eight key id bytes, then the 32-byte Ed25519 key: 42 in all. Signatures
// share the first ten bytes and carry 64 after them, which makes 74. The copies from offsets 2 and
// 10 further down rely on this layout.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// Prehashed signatures cover the full 64-byte digest, and BLAKE2b with another output length gives
// a different digest, not a shortened one.
static_assert(kDigestBytes == 64);

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Says why libsodium refused the text, or why it is not in canonical form.
std::string base64_fault(std::string_view text) {
  // Without a '=' the padding offset is the text's length, so each character must be a symbol. The
  // checks run from the plainest fault to the subtlest, and the last message is what remains when
  // the others do not apply.
  const std::size_t padding_at = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i < padding_at && !is_base64_symbol(c)) {
      return fmt::format("invalid Base64: byte 0x{:02X} at offset {} is not a Base64 symbol",
                         static_cast<unsigned char>(c), i);
    }
    if (i > padding_at && c != '=')
      return fmt::format("invalid Base64: a symbol follows the padding at offset {}", i);
  }
  if (text.size() % 4 != 0)
    return fmt::format("invalid Base64: the length {} is not a multiple of 4", text.size());
  // A group of four carries at least one byte, which takes two symbols, so at most two '=' can
  // follow. "A===" has a valid length but is refused: 4 - 1 is 3.
  if (text.size() - padding_at > 2)
    return fmt::format("invalid Base64: padding starts too early, at offset {}", padding_at);
  // "QR==" ends up here: R is 17, binary 010001, and its low four bits lie past the single byte
  // encoded; "QQ==" is the canonical form. A non-empty text that gets this far has at least two
  // symbols before its padding, so the subtraction does not wrap.
  return fmt::format(
      "invalid Base64: the symbol at offset {} is not in canonical form (it sets bits past the "
      "end of the data)",
      padding_at - 1);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      // After E0, a next byte below A0 would encode a value under U+0800, which fits in two bytes.
      // After ED, a next byte above 9F would be a surrogate, U+D800 to U+DFFF.
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      // F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F ends at
      // U+10FFFF.
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop could read past it: a
    // two-byte lead in last place leaves 1 <= 1.
    if (text.size() - i <= extra)
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF))
        return false;
    }
    i += extra + 1;
  }
  return true;
}

// The file's lines, each without its LF or CRLF.
Result<std::vector<std::string>> decode_file(std::string_view base64_text) {
  auto decoded = decode_base64(base64_text);
  if (!decoded)
    return std::unexpected(decoded.error());
  if (!is_utf8(*decoded)) {
    return fail(fmt::format(
        "failed to decode the Base64 text `{}`: it must be valid Base64, and it must be the "
        "contents of the package's `.sig` signature file",
        base64_text));
  }
  std::vector<std::string> lines;
  std::string_view rest = *decoded;
  // A final LF adds no empty line: "a\r\nb\n" gives "a" and "b". Empty lines in between are kept,
  // so line positions stay as in the file.
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.emplace_back(line);
    // The last line may lack its LF; then end + 1 exceeds what is left and must be capped.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return lines;
}

// A line of the file that must decode to exactly `N` bytes.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_line(std::string_view line) {
  auto bytes = decode_base64(line);
  // The size must be checked before the copy below, which reads N bytes. The specific Base64
  // reason is dropped in favour of the general message.
  if (!bytes || bytes->size() != N)
    return fail(std::string(kInvalidEncoding));
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

// A key or signature file: its lines (at least `line_count`) and the bytes
// of its second line, which start with the algorithm.
template <std::size_t N>
struct FileStart {
  std::vector<std::string> lines;
  std::array<std::uint8_t, N> bytes;
};

template <std::size_t N>
Result<FileStart<N>> read_file_start(std::string_view base64_text, std::size_t line_count) {
  auto lines = decode_file(base64_text);
  if (!lines)
    return std::unexpected(lines.error());
  // `line_count` must be at least 2, since the second line is read next. The first line, a
  // comment, is not checked.
  if (lines->size() < line_count)
    return fail(std::string(kInvalidEncoding));
  auto bytes = decode_line<N>((*lines)[1]);
  if (!bytes)
    return std::unexpected(bytes.error());
  // Both "Ed" and "ED" pass, for keys and signatures alike; for a signature, the second letter
  // later selects the prehashed form.
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return fail(std::string(kUnsupportedAlgorithm));
  return FileStart<N>{std::move(*lines), *bytes};
}

bool verify_ed25519(const std::array<std::uint8_t, 64>& signature, std::string_view message,
                    const std::array<std::uint8_t, 32>& public_key) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

std::string_view without_leading_vs(std::string_view text) {
  // For text made of nothing but "v", the search returns npos, and substr would throw without the
  // cap; the result is empty.
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // A repeated sodium_init returns 1 and is harmless, so just a negative result is a failure.
  if (sodium_init() < 0)
    return fail("failed to initialise libsodium");
  // Four symbols give three bytes; the extra 3 covers an incomplete last group, which the division
  // rounds away.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int status =
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // Because an end pointer is passed, libsodium can report success after stopping early. Comparing
  // it with the end of the text catches unread characters.
  if (status != 0 || end != text.data() + text.size())
    return fail(base64_fault(text));
  out.resize(length);
  // libsodium is strict already; writing the bytes again and comparing
  // guards against any leniency in the version linked.
  std::string again(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out.data()),
                    length, sodium_base64_VARIANT_ORIGINAL);
  again.pop_back();  // the terminating NUL
  if (again != text)
    return fail(base64_fault(text));
  return out;
}

Result<MinisignKey> read_minisign_key(std::string_view base64_text) {
  auto file = read_file_start<kKeyBytes>(base64_text, 2);
  if (!file)
    return std::unexpected(file.error());
  MinisignKey key;
  std::memcpy(key.key_id.data(), file->bytes.data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), file->bytes.data() + 10, key.public_key.size());
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view base64_text) {
  // The four lines are a comment, the signature, the trusted comment and the global signature.
  // Further lines are ignored.
  auto file = read_file_start<kSignatureBytes>(base64_text, 4);
  if (!file)
    return std::unexpected(file.error());
  const auto& lines = file->lines;
  const auto& bytes = file->bytes;
  const std::string& comment_line = lines[2];
  if (!comment_line.starts_with(kTrustedCommentPrefix))
    return fail(std::string(kInvalidEncoding));
  auto global = decode_line<64>(lines[3]);
  if (!global)
    return std::unexpected(global.error());

  MinisignSignature signature;
  signature.prehashed = bytes[1] == 'D';
  std::memcpy(signature.key_id.data(), bytes.data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), bytes.data() + 10, signature.signature.size());
  // Kept byte for byte without its prefix, because the global signature covers exactly this text.
  signature.trusted_comment = comment_line.substr(kTrustedCommentPrefix.size());
  signature.global_signature = *global;
  return signature;
}

// "v1.2.0" matches "1.2.0" because both parse once the "v" is gone. If either text does not parse,
// the originals must be identical, leading "v" included.
bool signed_version_matches(std::string_view signed_version, std::string_view announced_version) {
  auto signed_parsed = parse_version(without_leading_vs(signed_version));
  auto announced_parsed = parse_version(without_leading_vs(announced_version));
  if (signed_parsed.has_value() && announced_parsed.has_value())
    return *signed_parsed == *announced_parsed;
  return signed_version == announced_version;
}

// The constructor fills the first four members by position, so their order must match it. Key and
// signature are stored as Results so that a parse error can wait until finish. The hash is
// initialised just for a prehashed signature.
struct PackageVerifier::State {
  std::string announced_version;
  bool require_signed_version = false;
  Result<MinisignKey> key;
  Result<MinisignSignature> signature;
  crypto_generichash_state hash{};
  bool finished = false;
};

PackageVerifier::PackageVerifier(const VerifyRules& rules)
    : m_state(std::make_unique<State>(State{rules.announced_version, rules.require_signed_version,
                                            read_minisign_key(rules.pubkey),
                                            read_minisign_signature(rules.signature)})) {
  // No hash key is used. The digest length is part of BLAKE2b's starting state, so finish must ask
  // for the same length.
  if (m_state->signature.has_value() && m_state->signature->prehashed)
    crypto_generichash_init(&m_state->hash, nullptr, 0, kDigestBytes);
}

PackageVerifier::~PackageVerifier() = default;

void PackageVerifier::update(std::string_view piece) {
  // A signature that is not prehashed covers the package itself, so its pieces are ignored here.
  // Pieces arriving after finish are ignored too, as the hash is closed by then.
  if (m_state->signature.has_value() && m_state->signature->prehashed && !m_state->finished)
    crypto_generichash_update(&m_state->hash, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
}

// `package` is read just for a signature that is not prehashed; otherwise the digest of the pieces
// given to update decides. A key error is reported ahead of a signature error, and neither uses up
// the verifier.
Result<void> PackageVerifier::finish(std::string_view package) {
  State& s = *m_state;
  if (!s.key)
    return std::unexpected(s.key.error());
  if (!s.signature)
    return std::unexpected(s.signature.error());
  if (s.finished)
    return fail("the package verifier was used twice");
  s.finished = true;
  const MinisignKey& key = *s.key;
  const MinisignSignature& sig = *s.signature;
  // The id is a label that gives a clearer message for a wrong key; matching ids prove nothing,
  // and the signature checks below still decide.
  if (key.key_id != sig.key_id)
    return fail("The signature was created with a different key than the one provided");

  bool valid = false;
  if (sig.prehashed) {
    std::array<std::uint8_t, kDigestBytes> digest{};
    crypto_generichash_final(&s.hash, digest.data(), digest.size());
    valid = verify_ed25519(
        sig.signature,
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
        key.public_key);
  } else {
    valid = verify_ed25519(sig.signature, package, key.public_key);
  }
  // The global signature covers the 64 raw signature bytes followed directly by the trusted
  // comment, which ties the comment to this package signature.
  std::string global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (!valid || !verify_ed25519(sig.global_signature, global_message, key.public_key))
    return fail("The signature verification failed");

  // The comment is interpreted only now that the global signature has vouched for it. In
  // "timestamp:1\tversion:1.2.0" the first field is skipped and the second yields "1.2.0". The
  // first version field decides the outcome; later ones are not read.
  std::string_view fields = sig.trusted_comment;
  while (true) {
    const std::size_t tab = std::min(fields.find('\t'), fields.size());
    const std::string_view field = fields.substr(0, tab);
    if (field.starts_with("version:")) {
      const std::string_view signed_version = field.substr(8);
      if (signed_version_matches(signed_version, s.announced_version))
        return {};
      return fail(fmt::format(
          "The update was signed for version {} but the update endpoint announced version {}. "
          "The endpoint response may have been tampered with to force installing a different "
          "release.",
          signed_version, s.announced_version));
    }
    // Tested after the field was examined, so a comment without tabs is still looked at once. It
    // also keeps the removal below from running past the end.
    if (tab == fields.size())
      break;
    fields.remove_prefix(tab + 1);
  }
  // Reached when the comment has no version field; unless the rules demand one, the valid
  // signatures are enough.
  if (s.require_signed_version) {
    return fail(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  return {};
}

// The same bytes go to both calls, so either signature form finds its input.
Result<void> verify_package(const VerifyRules& rules, std::string_view package) {
  PackageVerifier verifier(rules);
  verifier.update(package);
  return verifier.finish(package);
}

}  // namespace velmora::update
