// libFuzzer target for the minisign readers. Each input goes, whole, to the
// Base64 decoder and to the key and signature readers; then it is verified as
// a signature against the seed corpus's public key (so inputs derived from the
// seed signature reach the key-id, Ed25519 and trusted-comment steps); and
// its first two lines are compared as signed and announced versions. Every
// outcome must be a value: no crash, no exception, no read past the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/minisign.h"

namespace {

// tests/fuzz/corpus/minisign/public_key
constexpr std::string_view kSeedPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkM5NUJBMDY0ODdCN0FCRApSV1M5ZW50SUJycVYv"
    "QUhvdGtWbVhENFlzQy92MUZnSTlaMUN2VEpGRC9yTm5pMVB4K2YrbVN0Kwo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_base64(text);
  (void)read_minisign_key(text);
  (void)read_minisign_signature(text);

  const VerifyRules rules{std::string(kSeedPublicKey), std::string(text), "1.0.0", true};
  PackageVerifier verifier(rules);
  verifier.update(text.substr(0, size / 2));
  verifier.update(text.substr(size / 2));
  (void)verifier.finish(text);

  const std::size_t first_end = std::min(text.find('\n'), text.size());
  const std::string_view rest = text.substr(std::min(first_end + 1, text.size()));
  (void)signed_version_matches(text.substr(0, first_end), rest.substr(0, rest.find('\n')));
  return 0;
}
