/*
 * Checks how an update check treats TLS servers on the loopback interface: a self-signed
 * certificate is refused unless the settings accept it, and a server limited to TLS 1.1 is refused
 * even then. The suite makes a key and certificate with the openssl command before its first test
 * and removes them after the last. Both tests reach these files through s_dir and judge check() by
 * its result and by the requests that got through.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/update/loopback_server.h"
#include "tests/update/tls_check_context.h"
#include "update/check.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackServer;

// A self-signed certificate for "localhost", made fresh for this run so no
// key material lives in the tree.
class CheckTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps overlapping runs apart: process 4242 works in velmora-tls-4242.
    s_dir = fs::temp_directory_path() / ("velmora-tls-" + std::to_string(::getpid()));
    fs::create_directories(s_dir);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        (s_dir / "key.pem").string() + "' -out '" + (s_dir / "cert.pem").string() +
        "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
  }
  static void TearDownTestSuite() { fs::remove_all(s_dir); }

  // The build reports 1.0.0, so the 1.1.0 that the servers announce is newer and check() has an
  // update to return.
  static CheckContext context(const std::string& endpoint, bool accept_invalid_certs) {
    return testing::tls_check_context(
        endpoint, accept_invalid_certs,
        BuildFacts{"linux", "x86_64", "deb", Version{1, 0, 0, {}, {}}, "Velmora"});
  }

  static inline fs::path s_dir;
  host::HandleTable m_handles;
};

TEST_F(CheckTlsTest, SelfSignedCertificateRefusedUnlessSettingsAcceptIt) {
  LoopbackServer server(
      LoopbackServer::reply(
          200, R"({"version": "1.1.0", "url": "https://dl.example/p.deb", "signature": "S"})"),
      (s_dir / "cert.pem").string(), (s_dir / "key.pem").string());
  const std::string endpoint = server.url("https", "/latest.json");

  auto refused = check(json::object(), m_handles, context(endpoint, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
  // The handshake failed, so no request reached the server.
  EXPECT_TRUE(server.seen().empty());

  auto accepted = check(json::object(), m_handles, context(endpoint, true));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ((*accepted)["version"], "1.1.0");
  // The count covers both calls: none from the refused one and one from this.
  EXPECT_EQ(server.seen().size(), 1u);
}

// TLS 1.2 at least: a server that offers nothing newer than TLS 1.1 (at
// OpenSSL's lowest security level, so it really does offer it) is refused,
// even with certificate checks relaxed.
TEST_F(CheckTlsTest, ServerWithoutTls12IsRefused) {
  const std::string cert = (s_dir / "cert.pem").string();
  const std::string key = (s_dir / "key.pem").string();
  httplib::SSLServer server([&](SSL_CTX& ctx) {
    SSL_CTX_set_security_level(&ctx, 0);
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(&ctx, TLS1_1_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(&ctx, "DEFAULT@SECLEVEL=0") == 1 &&
           SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  });
  int requests = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content(R"({"version": "1.1.0", "url": "https://dl.example/p", "signature": "S"})",
                         "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so its number is already known here.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
  auto refused = check(json::object(), m_handles, context(endpoint, true));
  while (!server.is_running()) std::this_thread::yield();
  // Stopping needs a running server, hence the wait above. The join must come before the ASSERT
  // below, which may return early: destroying a joinable std::thread ends the process. It also
  // orders the server thread's writes to requests before the read at the end.
  server.stop();
  serving.join();
  ASSERT_FALSE(refused.has_value()) << refused->dump();
  // rfind from position 0 can match at the start alone, so this tests a prefix and leaves the rest
  // of the wording open.
  EXPECT_EQ(refused.error().rfind("error sending request for url (" + endpoint + "): ", 0), 0u)
      << refused.error();
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace velmora::update
