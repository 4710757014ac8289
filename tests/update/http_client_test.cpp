/*
 * Drives HttpClient against loopback servers to pin down time-outs, broken bodies, redirects,
 * streaming and size limits. Tests build a client with client_with(), parse the address with
 * url_of() and call get() or get_streaming(). Failures come in two kinds: without a final answer
 * the result itself is an error, while a body that goes wrong after the head gives a response with
 * body_error set. One test goes through check() to show how the body limit acts on a manifest.
 */
#include "update/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/logging/test_support.h"
#include "tests/update/loopback_server.h"
#include "update/check.h"

namespace velmora::update {
namespace {

using testing::LoopbackServer;

// Uses EXPECT because ASSERT works only in functions returning void. After a failure the caller
// goes on with an empty Url.
Url url_of(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

// Takes the options by value and fills in the user agent, so a test names just the options it is
// about.
HttpClient client_with(HttpClientOptions options = {}) {
  options.user_agent = "velmora-updater/1.0.0";
  auto client = HttpClient::build(options);
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return std::move(*client);
}

// Promises `length` bytes, sends `sent` of them and drops the connection.
LoopbackServer::Handler broken_body(int status, std::size_t length, std::size_t sent) {
  // Captures by value, since the handler runs after broken_body has returned and its parameters
  // are gone.
  return [=](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content_provider(length, "application/json",
                                  [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    const std::string part(sent, 'x');
                                    sink.write(part.data(), part.size());
                                    return false;  // breaks the connection off
                                  });
  };
}

// Zero means a time-out that has already run out, not one without limit.
TEST(HttpClientTest, ZeroTimeoutFailsAtOnceWithoutARequest) {
  LoopbackServer server(LoopbackServer::reply(200, "{}"));
  auto response =
      client_with({.timeout = std::chrono::milliseconds(0)}).get(url_of(server.url("http", "/m")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message,
            "error sending request for url (" + server.url("http", "/m") +
                "): Operation timed out after 0 milliseconds with 0 bytes received");
  EXPECT_TRUE(server.seen().empty());
}

// Ten of 1000 promised bytes arrive. The head was complete, so the status stays readable and the
// loss is reported in body_error, for a success as well as for an error status.
TEST(HttpClientTest, ABodyThatBreaksOffKeepsTheStatus) {
  struct Case {
    int status;
    const char* name;
  };
  for (const Case c : {Case{404, "not found"}, Case{500, "server error"}, Case{200, "success"}}) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(broken_body(c.status, 1000, 10));
    auto response = client_with().get(url_of(server.url("http", "/m")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_EQ(response->body_error->rfind("error reading response body from url (", 0), 0u)
        << *response->body_error;
  }
}

TEST(HttpClientTest, ARedirectToNowhereIsNoResponse) {
  // The 302 is not the answer: the request it leads to never got one.
  std::string nowhere;
  {
    // The inner scope shuts this server down before the request is made, which leaves an address
    // where nothing listens.
    LoopbackServer closed(LoopbackServer::reply(200));
    nowhere = closed.url("http", "/gone");
  }
  LoopbackServer server([&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(nowhere);
  });
  auto response = client_with().get(url_of(server.url("http", "/m")));
  ASSERT_FALSE(response.has_value()) << response->status;
  EXPECT_NE(response.error().message.find("Couldn't connect"), std::string::npos)
      << response.error().message;
}

TEST(HttpClientTest, StreamingHandsOverPiecesAfterTheFinalHead) {
  // At 300000 bytes the body is large enough to arrive in several pieces, which the handler below
  // has to join in order.
  const std::string body(300000, 'b');
  LoopbackServer server([&](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/start") {
      response.set_redirect("/package");
      // This text must not show up in received: the body of a redirect isn't handed over.
      response.set_content("redirect body, not the answer", "text/plain");
    } else {
      response.set_header("X-Release", "7");
      response.set_content(body, "application/octet-stream");
    }
  });
  std::vector<long> heads;
  std::string received;
  auto end = client_with().get_streaming(
      url_of(server.url("http", "/start")),
      [&](const HttpResponseHead& head) {
        heads.push_back(head.status);
        EXPECT_EQ(head.reason, "OK");
        EXPECT_EQ(head.header("x-release"), "7");
        EXPECT_EQ(head.header("Content-Length"), std::to_string(body.size()));
        return true;
      },
      [&](std::string_view piece) -> Result<void> {
        // The view doesn't own its bytes, so they are copied here.
        received.append(piece);
        return {};
      });
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_TRUE(end->body_read);
  EXPECT_FALSE(end->body_error.has_value());
  // A single entry shows that the 302 on the way was not passed to the head handler.
  EXPECT_EQ(heads, std::vector<long>{200});
  EXPECT_EQ(received, body);

  // Declining the head leaves the body unread; a failing piece handler's
  // own text is the body error.
  auto declined = client_with().get_streaming(
      url_of(server.url("http", "/package")), [](const HttpResponseHead&) { return false; },
      [](std::string_view) -> Result<void> {
        ADD_FAILURE() << "a declined body was handed over";
        return {};
      });
  ASSERT_TRUE(declined.has_value()) << declined.error().message;
  // Declining is no failure: the result has a value and keeps the head, and body_read tells that
  // the body was skipped.
  EXPECT_FALSE(declined->body_read);
  EXPECT_EQ(declined->head.status, 200);
  auto stopped = client_with().get_streaming(
      url_of(server.url("http", "/package")), [](const HttpResponseHead&) { return true; },
      [](std::string_view) -> Result<void> { return fail("no room for it"); });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  // The handler's text comes through unchanged, without the "error reading response body" prefix
  // that other body errors carry.
  EXPECT_EQ(stopped->body_error, "no room for it");
}

TEST(HttpClientTest, BodyLimitCutsAnOversizedBody) {
  LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
    // The two bodies differ by one byte, which shows that the limit is inclusive: 1000 passes and
    // 1001 doesn't.
    response.set_content(std::string(request.path == "/big" ? 1001 : 1000, 'x'), "text/plain");
  });
  auto fits = client_with({.max_body_bytes = 1000}).get(url_of(server.url("http", "/fits")));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_FALSE(fits->body_error.has_value());
  EXPECT_EQ(fits->body.size(), 1000u);

  auto big = client_with({.max_body_bytes = 1000}).get(url_of(server.url("http", "/big")));
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->body_error, "error reading response body from url (" + server.url("http", "/big") +
                                 "): the body is larger than 1000 bytes");
  EXPECT_LE(big->body.size(), 1000u);
}

TEST(HttpClientTest, CheckRefusesAManifestBeyondFourMebibytes) {
  // Valid JSON all the way, just far larger than any manifest.
  const std::string huge = "[" + std::string(4 * 1024 * 1024, ' ') + "]";
  LoopbackServer first(LoopbackServer::reply(200, huge));
  // Second in the endpoint list, and expected to see no request: an oversized manifest ends the
  // check instead of moving it on to the next endpoint.
  LoopbackServer second(LoopbackServer::reply(404));
  auto settings = read_update_settings(
      {{"pubkey", "K"},
       {"endpoints", {first.url("http", "/latest.json"), second.url("http", "/latest.json")}},
       {"dangerousInsecureTransportProtocol", true}});
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  host::HandleTable handles;
  auto result = check(
      nlohmann::json::object(), handles,
      CheckContext{*settings,
                   BuildFacts{"windows", "x86_64", "nsis", Version{1, 0, 0, {}, {}}, "Velmora"},
                   {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "error reading response body from url (" +
                                first.url("http", "/latest.json") +
                                "): the body is larger than 4194304 bytes");
  EXPECT_TRUE(second.seen().empty());
}

// https to plain http only with the insecure-transport setting.
TEST(HttpClientTest, HttpsIsNotRedirectedToHttpUnlessAllowed) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  GTEST_SKIP() << "needs an HTTPS server in the test process; this build's cpp-httplib has no "
                  "TLS (the Windows build: plain sockets only)";
#else
  logging::testing::TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  ASSERT_EQ(
      std::system(
          ("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
           "-nodes -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
           key + "' -out '" + cert + "' >/dev/null 2>&1")
              .c_str()),
      0);
  // Declared before secure, whose handler uses it, and so destroyed after it.
  LoopbackServer plain(LoopbackServer::reply(200, "plain"));
  LoopbackServer secure(
      [&](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/down")
          response.set_redirect(plain.url("http", "/p"));
        else if (request.path == "/across")
          response.set_redirect("/final");
        else
          response.set_content("secure", "text/plain");
      },
      cert, key);

  // Accepting the self-signed certificate gets the request past the handshake, so the redirect
  // rule is what stops it.
  auto refused =
      client_with({.accept_invalid_certs = true}).get(url_of(secure.url("https", "/down")));
  ASSERT_FALSE(refused.has_value()) << refused->status;
  EXPECT_EQ(refused.error().message,
            "error sending request for url (" + secure.url("https", "/down") +
                "): refused to follow the redirect to " + plain.url("http", "/p") +
                ": a request made over https is not redirected to another protocol");
  // Has to be checked before the last request below, which does reach this server.
  EXPECT_TRUE(plain.seen().empty());

  // A relative redirect stays on https and is followed without allow_http.
  auto within =
      client_with({.accept_invalid_certs = true}).get(url_of(secure.url("https", "/across")));
  ASSERT_TRUE(within.has_value()) << within.error().message;
  EXPECT_EQ(within->body, "secure");

  // The same request as the refused one; allow_http alone makes the difference.
  auto allowed = client_with({.accept_invalid_certs = true, .allow_http = true})
                     .get(url_of(secure.url("https", "/down")));
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message;
  EXPECT_EQ(allowed->body, "plain");
#endif
}

}  // namespace
}  // namespace velmora::update
