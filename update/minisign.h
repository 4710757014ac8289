#pragma once

// minisign public keys and signatures, as the update settings and release
// manifests carry them (Base64 of the whole file), and the verification of
// a package against them. Pure computation on libsodium: no I/O, no shared
// state; any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::update {

// Standard alphabet with "=" padding, in canonical form only: no
// whitespace, and unused bits of the last symbol zero. The error text says
// what is wrong and where.
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 digest; "Ed": the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // what follows "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Both read the Base64 text of the file: an untrusted-comment line, then
// the key line (key) or the signature, trusted-comment and global-signature
// lines (signature). Lines end in LF or CRLF. Failures carry the texts the
// page receives (Base64, not text, "Invalid encoding in minisign data",
// unsupported algorithm).
[[nodiscard]] Result<MinisignKey> read_minisign_key(std::string_view base64_text);
[[nodiscard]] Result<MinisignSignature> read_minisign_signature(std::string_view base64_text);

// Whether the value of a trusted comment's "version:" field names the
// announced version: leading v's removed, equal as semantic versions when
// both parse, else equal byte for byte as written.
[[nodiscard]] bool signed_version_matches(std::string_view signed_version,
                                          std::string_view announced_version);

struct VerifyRules {
  std::string pubkey;     // Base64 of the public-key file
  std::string signature;  // Base64 of the signature file
  std::string announced_version;
  bool require_signed_version = false;
};

// Verifies one package while it arrives: feed every piece to update() in
// order, then call finish() once with the whole package. Key and signature
// are read at construction, but a failure to read them is only reported by
// finish(), so a download's own failures come first. Not copyable; one
// object per package.
class PackageVerifier {
 public:
  explicit PackageVerifier(const VerifyRules& rules);
  ~PackageVerifier();
  PackageVerifier(const PackageVerifier&) = delete;
  PackageVerifier& operator=(const PackageVerifier&) = delete;

  // Hashes the piece for a pre-hashed signature; the legacy kind signs the
  // data itself and is checked over the whole package in finish().
  void update(std::string_view piece);

  // Key ids, the signature, the global signature, then the signed version.
  [[nodiscard]] Result<void> finish(std::string_view package);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The whole check over a package held in memory, in one call.
[[nodiscard]] Result<void> verify_package(const VerifyRules& rules, std::string_view package);

}  // namespace velmora::update
