#pragma once

// Keys and signatures made by the real `minisign` tool, as Base64 of the
// files it writes: the form the update settings and manifests carry.

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/logging/test_support.h"

namespace velmora::update::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

class MinisignTool {
 public:
  explicit MinisignTool(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  // Makes the unencrypted key pair `name`; answers Base64 of its public-key
  // file, or "" when the tool failed.
  std::string make_key(const std::string& name) {
    const auto pub = m_folder / (name + ".pub");
    const auto sec = m_folder / (name + ".key");
    if (!run("minisign -G -f -W -p '" + pub.string() + "' -s '" + sec.string() + "'"))
      return {};
    return base64(logging::testing::read_file(pub));
  }

  // Signs `data` with the key pair `key`: pre-hashed ("ED") unless `legacy`
  // ("Ed"). An empty `trusted_comment` keeps the tool's own, which names no
  // version. Answers Base64 of the signature file, or "" on failure. The
  // comment must not hold a single quote.
  std::string sign(const std::string& key, std::string_view data,
                   const std::string& trusted_comment, bool legacy = false) {
    const auto file = m_folder / ("package-" + std::to_string(++m_count));
    const auto sig = m_folder / ("package-" + std::to_string(m_count) + ".minisig");
    logging::testing::write_file(file, std::string(data));
    std::string command = "minisign -S -s '" + (m_folder / (key + ".key")).string() + "' -m '" +
                          file.string() + "' -x '" + sig.string() + "'";
    if (!trusted_comment.empty())
      command += " -t '" + trusted_comment + "'";
    if (legacy)
      command += " -l";
    if (!run(command))
      return {};
    return base64(logging::testing::read_file(sig));
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
  }

  std::filesystem::path m_folder;
  int m_count = 0;
};

}  // namespace velmora::update::testing
