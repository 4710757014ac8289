// The check over https on Windows, where libcurl speaks TLS through Schannel
// and trusts what the user's certificate store trusts. The servers are the
// official Windows node.exe (a child of the test) with certificates made at
// build time (make_tls_fixtures.sh): one issued by a test root that the test
// adds to the current user's Root store, one self-signed.
//
// Each half can run only where the system lets it: adding a root on Windows
// itself asks the user to confirm, so the trusted server is tried in the
// test's private Wine prefix only; and Wine's Schannel completes a handshake
// without checking the server's certificate at all (a self-signed one for
// another name passes), so a refusal can only be seen on Windows itself.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/files.h"
#include "tests/logging/test_support.h"
#include "tests/update/tls_check_context.h"
#include "update/check.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using logging::testing::read_file;
using logging::testing::runs_under_wine;
using nlohmann::json;
using test_env::read_once_written;

class CheckSchannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto self = platform::executable_path();
    ASSERT_TRUE(self.has_value()) << self.error().message;
    const fs::path here = self->parent_path();
    const fs::path certificates = here / "tls-fixtures";
    s_ports_dir = std::make_unique<logging::testing::TempDir>();
    const fs::path port_file = s_ports_dir->path() / "ports";
    platform::SpawnOptions options;
    options.program = here / "windows-node" / "node.exe";
    options.args = {(here / "fixtures" / "tls_server.js").string(), certificates.string(),
                    port_file.string()};
    options.creation_flags = platform::kCreateNoWindow;
    auto server = platform::spawn(options);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    s_server = std::move(*server);
    // node.exe takes a few seconds to start under Wine.
    std::istringstream ports(read_once_written(port_file, std::chrono::seconds(60)));
    ports >> s_trusted_port >> s_untrusted_port >> s_old_tls_port;
  }

  static void TearDownTestSuite() {
    if (s_server.owns_process())
      (void)s_server.terminate(1);
    s_server.release();
    s_ports_dir.reset();
  }

  void SetUp() override { ASSERT_NE(s_trusted_port, 0) << "the TLS servers did not start"; }

  static std::string endpoint(int port) {
    return "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
  }

  static CheckContext context(const std::string& endpoint, bool accept_invalid_certs) {
    return testing::tls_check_context(
        endpoint, accept_invalid_certs,
        BuildFacts{"windows", "x86_64", "nsis", Version{1, 0, 0, {}, {}}, "Velmora"});
  }

  static inline std::unique_ptr<logging::testing::TempDir> s_ports_dir;
  static inline platform::ChildProcess s_server;
  static inline int s_trusted_port = 0;
  static inline int s_untrusted_port = 0;
  static inline int s_old_tls_port = 0;  // TLS 1.1 at most
  host::HandleTable m_handles;
};

// The test root in the current user's Root store for as long as it lives.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr)
      return;
    CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &m_added);
    CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (m_added != nullptr)
      CertDeleteCertificateFromStore(m_added);  // frees the context too
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  [[nodiscard]] bool added() const { return m_added != nullptr; }

 private:
  PCCERT_CONTEXT m_added = nullptr;
};

TEST_F(CheckSchannelTest, CertificateFromATrustedRootPasses) {
  if (!runs_under_wine())
    GTEST_SKIP() << "adding the test root to the user's store asks the user on Windows itself";
  auto self = platform::executable_path();
  ASSERT_TRUE(self.has_value()) << self.error().message;
  const TrustedRoot root(read_file(self->parent_path() / "tls-fixtures" / "ca.der"));
  ASSERT_TRUE(root.added()) << "the test root did not go into the store";
  auto offered = check(json::object(), m_handles, context(endpoint(s_trusted_port), false));
  ASSERT_TRUE(offered.has_value()) << offered.error();
  EXPECT_EQ((*offered)["version"], "1.1.0");
}

TEST_F(CheckSchannelTest, UnknownCertificatePassesWhenTheSettingsAcceptIt) {
  auto accepted = check(json::object(), m_handles, context(endpoint(s_untrusted_port), true));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ((*accepted)["version"], "1.1.0");
}

// TLS 1.2 at least: a server that offers nothing newer is refused, even
// with certificate checks relaxed, where Schannel alone would agree on 1.1.
TEST_F(CheckSchannelTest, ServerWithoutTls12IsRefused) {
  // Seen under Wine 8: its Schannel completes a TLS 1.1 handshake although
  // libcurl asks for 1.2 at least, so the refusal shows on Windows only.
  if (runs_under_wine())
    GTEST_SKIP() << "Wine's Schannel does not honour the minimum protocol version";
  ASSERT_NE(s_old_tls_port, 0);
  auto refused = check(json::object(), m_handles, context(endpoint(s_old_tls_port), true));
  ASSERT_FALSE(refused.has_value()) << refused->dump();
  EXPECT_EQ(refused.error().rfind(
                "error sending request for url (" + endpoint(s_old_tls_port) + "): ", 0),
            0u)
      << refused.error();
}

TEST_F(CheckSchannelTest, UnknownCertificateIsRefused) {
  if (runs_under_wine())
    GTEST_SKIP() << "Wine's Schannel does not check the server's certificate";
  auto refused = check(json::object(), m_handles, context(endpoint(s_untrusted_port), false));
  ASSERT_FALSE(refused.has_value()) << refused->dump();
  // The request's text, then Schannel's status as libcurl names it.
  EXPECT_EQ(refused.error().rfind(
                "error sending request for url (" + endpoint(s_untrusted_port) + "): ", 0),
            0u)
      << refused.error();
  EXPECT_NE(refused.error().find("SEC_E_UNTRUSTED_ROOT"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace velmora::update
