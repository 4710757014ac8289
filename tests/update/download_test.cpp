/*
 * Runs package downloads against a local HTTP server and checks their events, size limits,
 * signature check, request headers and warnings. pending() builds the update to download, serve()
 * picks a body by request path, and the tests compare the result of download_package with the
 * events it sent. Keys, package and signatures are loaded once for the suite, which also installs
 * a logger that the tests read through g_log. The tests outside the fixture need no server: they
 * cover PackageBuffer, the download options and the text formats.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "logging/log.h"
#include "tests/update/loopback_server.h"
#include "tests/update/signed_fixtures.h"

namespace velmora::update {
namespace {

using testing::fixture_base64;
using testing::LoopbackServer;

// Keeps the WARN and ERROR lines the download writes.
class WarningLog : public logging::Logger {
 public:
  // Copies target and message into one string, joined by a space, so a line outlives the record it
  // came from. The lock allows logging from another thread while a test calls take().
  void log(const logging::Record& record) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  // Hands over the gathered lines and leaves the list empty, so a second call in a row returns
  // nothing.
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};
// Does not own the logger: ownership goes to logging::install, and this pointer is the tests' way
// back to it.
WarningLog* g_log = nullptr;

std::string event_texts(const std::vector<DownloadEvent>& events) {
  std::string out;
  for (const auto& event : events) out += download_event_json(event) + "\n";
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto logger = std::make_unique<WarningLog>();
    // Must be read before the move below, which leaves logger null.
    g_log = logger.get();
    ASSERT_TRUE(logging::install(std::move(logger), logging::Level::Warn));
    // Signed by the real tool at build time (make_minisign_fixtures.sh).
    s_pub = fixture_base64("main.pub");
    s_package = testing::fixture_bytes("download.bin");
    s_signature = fixture_base64("download.minisig");
    s_empty_signature = fixture_base64("empty.minisig");
  }

  // A failed ASSERT here keeps the test body from running, so missing fixtures show up as such and
  // not as odd download errors.
  void SetUp() override {
    ASSERT_FALSE(s_pub.empty() || s_signature.empty() || s_empty_signature.empty())
        << "no keys or signatures in " << testing::fixture_folder();
    // The exact size matters: a case below spells out 200000 and 199999 in its error text, and the
    // chunked path needs a package longer than one 65536-byte chunk.
    ASSERT_EQ(s_package.size(), 200000u) << "no package in " << testing::fixture_folder();
    // Drops lines left by an earlier test, so each test sees its own warnings.
    g_log->take();
  }

  // What a check would have left for this server's package at `path`.
  static PendingUpdate pending(const LoopbackServer& server, const std::string& path,
                               bool allow_http = true) {
    PendingUpdate update;
    update.current_version = "1.0.0";
    update.version = "1.2.0";
    update.download_url = Url::parse(server.url("http", path)).value_or(Url{});
    // A signature fits one content, so the path that serves zero bytes needs the one made for an
    // empty package.
    update.signature = path == "/empty" ? s_empty_signature : s_signature;
    // A marker that lets the header test tell the check's headers from those given to the
    // download.
    update.headers = {{"X-From-Check", "1"}};
    update.settings.pubkey = s_pub;
    // The server speaks plain HTTP, so with false here the download logs a warning; true keeps the
    // log empty for tests that expect that.
    update.settings.dangerous_insecure_transport_protocol = allow_http;
    return update;
  }

  // Serves the package whole, in chunks without a length, empty, cut off
  // halfway, or not at all.
  static void serve(const httplib::Request& request, httplib::Response& response) {
    // The content providers run after this function has returned. Capturing this reference is
    // sound because it refers to the static s_package, not to a local.
    const std::string& package = s_package;
    if (request.path == "/package") {
      response.set_content(package, "application/octet-stream");
    } else if (request.path == "/chunked") {
      response.set_chunked_content_provider(
          "application/octet-stream", [&package](std::size_t offset, httplib::DataSink& sink) {
            // For 200000 bytes the offsets are 0, 65536, 131072 and 196608, and the last chunk
            // holds the remaining 3392 bytes.
            const std::size_t length = std::min<std::size_t>(65536, package.size() - offset);
            sink.write(package.data() + offset, length);
            if (offset + length == package.size())
              sink.done();
            return true;
          });
    } else if (request.path == "/endless") {
      response.set_chunked_content_provider("application/octet-stream",
                                            [&package](std::size_t, httplib::DataSink& sink) {
                                              // Never calls done(), so the body goes on until a
                                              // write fails, which happens once the client hangs
                                              // up.
                                              return sink.write(package.data(), package.size());
                                            });
    } else if (request.path == "/claims-4gib") {
      // Announces 4294967296 bytes, sends ten and returns false, which breaks the connection off.
      response.set_content_provider(std::uint64_t{4} << 30, "application/octet-stream",
                                    [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write("0123456789", 10);
                                      return false;
                                    });
    } else if (request.path == "/empty") {
      response.set_content("", "application/octet-stream");
    } else if (request.path == "/broken") {
      // Announces the full 200000 bytes but sends 100000 before breaking off.
      response.set_content_provider(package.size(), "application/octet-stream",
                                    [&package](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(package.data(), package.size() / 2);
                                      return false;
                                    });
    } else {
      response.status = 404;
      response.set_content("no such package", "text/plain");
    }
  }

  static inline std::string s_pub, s_package, s_signature, s_empty_signature;
};

// One letter per event: S(tarted), P(rogress), F(inished).
std::string shape_of(const std::vector<DownloadEvent>& events) {
  std::string shape;
  // The variant's index picks the letter, so the alternatives must stay in the order started,
  // progress, finished: index 1 gives P.
  for (const auto& event : events) shape += "SPF"[event.index()];
  return shape;
}

// A body that breaks off still reports the bytes that did arrive, but no Finished. An empty body
// sends Finished alone, and a 404 sends no event.
TEST_F(DownloadTest, EventsFollowTheBodyAndFailuresSendNone) {
  struct Case {
    const char* path;
    const char* shape;  // a regular expression over shape_of
    std::optional<std::string> started;
    // The sum of the chunk lengths over all Progress events; 0 also marks the cases without a body
    // to compare.
    std::uint64_t progress_total;
    std::string error_prefix;  // empty: the download succeeds
  };
  const std::string length = std::to_string(s_package.size());
  const Case cases[] = {
      {"/package", "SP+F", R"({"event":"Started","data":{"contentLength":)" + length + "}}",
       s_package.size(), ""},
      {"/chunked", "SP+F", R"({"event":"Started","data":{"contentLength":null}})", s_package.size(),
       ""},
      {"/empty", "F", std::nullopt, 0, ""},
      {"/broken", "SP+", R"({"event":"Started","data":{"contentLength":)" + length + "}}",
       s_package.size() / 2, "error reading response body from url (http://127.0.0.1:"},
      {"/missing", "", std::nullopt, 0, "`Download request failed with status: 404 Not Found`"},
  };
  LoopbackServer server(serve);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<DownloadEvent> events;
    auto result = download_package(pending(server, c.path),
                                   [&](const DownloadEvent& event) { events.push_back(event); });
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // Comparing inside EXPECT_TRUE keeps 200000 bytes of package out of the failure output.
      EXPECT_TRUE(*result == (c.progress_total == 0 ? "" : s_package));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message.rfind(c.error_prefix, 0), 0u) << result.error().message;
    }
    // regex_match must cover the whole string, so "SP+" also rejects a Finished at the end.
    EXPECT_TRUE(std::regex_match(shape_of(events), std::regex(c.shape))) << event_texts(events);
    // The shape check above doesn't end the test when it fails, so events may be empty here even
    // if a Started was expected.
    if (c.started.has_value() && !events.empty()) {
      EXPECT_EQ(download_event_json(events[0]), *c.started);
    }
    std::uint64_t total = 0;
    for (const auto& event : events) {
      if (const auto* progress = std::get_if<DownloadProgress>(&event))
        total += progress->chunk_length;
    }
    EXPECT_EQ(total, c.progress_total);
    EXPECT_TRUE(g_log->take().empty());
  }
}

// The package cap and an announced length bound what is kept: each case
// fails with its text and sends no Finished event.
TEST_F(DownloadTest, BodiesStayWithinTheCapAndTheirLength) {
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t cap;
    const char* shape;
    std::string error_prefix;
  };
  const std::uint64_t length = s_package.size();
  // An announced length over the cap is refused before any event, hence the empty shapes. Without
  // a length the limit shows up while reading: the endless body gets as far as Progress before 1
  // << 20, or 1048576 bytes, stops it. The 8 GiB cap lets the 4 GiB claim through, so that case
  // fails on the broken connection instead, after one Progress for its ten bytes. The last case
  // shows that a body of exactly the cap is allowed.
  const Case cases[] = {
      {"an endless chunked body", "/endless", 1 << 20, "SP+",
       "the update package is larger than the 1048576 bytes allowed"},
      {"a Content-Length over the cap", "/package", length - 1, "",
       "the update package is 200000 bytes, more than the 199999 bytes allowed"},
      {"a Content-Length of 4 GiB against the default cap", "/claims-4gib", kDefaultMaxPackageBytes,
       "", "the update package is 4294967296 bytes, more than the 1073741824 bytes allowed"},
      {"a Content-Length of 4 GiB with 10 bytes sent", "/claims-4gib", std::uint64_t{8} << 30, "SP",
       "error reading response body from url (http://127.0.0.1:"},
      {"a body exactly at the cap", "/package", length, "SP+F", ""},
  };
  LoopbackServer server(serve);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingUpdate update = pending(server, c.path);
    update.settings.max_package_bytes = c.cap;
    std::vector<DownloadEvent> events;
    auto result =
        download_package(update, [&](const DownloadEvent& event) { events.push_back(event); });
    EXPECT_TRUE(std::regex_match(shape_of(events), std::regex(c.shape))) << event_texts(events);
    std::uint64_t received = 0;
    for (const auto& event : events) {
      if (const auto* progress = std::get_if<DownloadProgress>(&event))
        received += progress->chunk_length;
    }
    // Holds for the failing cases too: bytes beyond the cap are not reported as progress.
    EXPECT_LE(received, c.cap);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind(c.error_prefix, 0), 0u) << result.error().message;
  }
}

// What a Content-Length may claim: never more than a modest reservation up
// front, never more bytes than it announced, never more than the cap.
TEST(PackageBufferTest, AnnouncedLengthsReserveLittleAndBoundTheBody) {
  // No length below exceeds this cap of 64 GiB, so expect() must accept them all, including the
  // one equal to it.
  constexpr std::uint64_t kCap = std::uint64_t{64} << 30;
  const std::optional<std::uint64_t> lengths[] = {std::nullopt, 10, std::uint64_t{16} << 20,
                                                  std::uint64_t{4} << 30, kCap};
  for (const auto& length : lengths) {
    SCOPED_TRACE(length.value_or(0));
    PackageBuffer buffer(kCap);
    ASSERT_TRUE(buffer.expect(length).has_value());
    // Even an announced 64 GiB may reserve no more than 16 MiB; the buffer has to grow as bytes
    // really arrive.
    EXPECT_LE(buffer.bytes().capacity(), std::size_t{16} << 20);
    ASSERT_TRUE(buffer.append("0123456789").has_value());
  }
  PackageBuffer announced(kCap);
  ASSERT_TRUE(announced.expect(12).has_value());
  ASSERT_TRUE(announced.append("0123456789").has_value());
  // 10 + 3 = 13 bytes is over the announced 12. The piece is refused whole: the buffer keeps its
  // ten bytes and doesn't fill up to 12.
  auto over = announced.append("abc");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message,
            "the server sent more than the 12 bytes its Content-Length announced");
  EXPECT_EQ(announced.bytes(), "0123456789");

  PackageBuffer capped(5);
  ASSERT_TRUE(capped.expect(std::nullopt).has_value());
  // With no length announced, the cap of 5 is enforced when bytes are added; an announced 6 is
  // refused earlier, by expect(), with a different text.
  auto too_long = capped.append("0123456789");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "the update package is larger than the 5 bytes allowed");
  auto refused = capped.expect(6);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "the update package is 6 bytes, more than the 5 bytes allowed");
}

TEST_F(DownloadTest, VerificationFollowsTheDownload) {
  LoopbackServer server(serve);
  PendingUpdate other_version = pending(server, "/package");
  // The signature served for /package names version 1.2.0, so announcing 1.3.0 must fail although
  // the package itself is intact.
  other_version.version = "1.3.0";
  PendingUpdate bad_key = pending(server, "/missing");
  bad_key.settings.pubkey = "not Base64";
  struct Case {
    const char* name;
    PendingUpdate update;
    std::string error;
  };
  const Case cases[] = {
      {"signed for another version", other_version,
       "The update was signed for version 1.2.0 but the update endpoint announced version 1.3.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      // The request's own failure comes before the key's.
      {"bad key and a 404", bad_key, "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = download_package(c.update, [](const DownloadEvent&) {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
  }
  // The same bad key, now with a URL that answers: the request succeeds, so the key's own error
  // comes out. Offset 3 is the space in "not Base64".
  bad_key.download_url = other_version.download_url;
  auto after_body = download_package(bad_key, [](const DownloadEvent&) {});
  ASSERT_FALSE(after_body.has_value());
  EXPECT_EQ(after_body.error().message,
            "invalid Base64: byte 0x20 at offset 3 is not a Base64 symbol");
}

TEST_F(DownloadTest, RequestHeadersComeFromTheCallAndRepeatAsGiven) {
  LoopbackServer server(serve);
  struct Case {
    const char* name;
    // nullopt keeps the check's headers; a list replaces them as a whole.
    std::optional<HeaderList> headers;
    std::vector<std::pair<std::string, std::size_t>> counts;  // header, times sent
    std::string accept;
  };
  const Case cases[] = {
      {"the check's headers and the default Accept",
       std::nullopt,
       {{"X-From-Check", 1}, {"Accept", 1}},
       "application/octet-stream"},
      {"the call's headers replace the check's; a name given twice is sent twice",
       HeaderList{{"X-Token", "a"}, {"X-Token", "b"}},
       {{"X-From-Check", 0}, {"X-Token", 2}, {"Accept", 1}},
       "application/octet-stream"},
      {"an Accept of the call's own",
       HeaderList{{"accept", "application/zip"}},
       {{"Accept", 1}},
       "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingUpdate copy = pending(server, "/package");
    ASSERT_TRUE(apply_download_options(copy, {c.headers, std::nullopt}).has_value());
    // The cases share one server, so its list of requests grows and each case looks for exactly
    // one more than before.
    const std::size_t before = server.seen().size();
    auto result = download_package(copy, [](const DownloadEvent&) {});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& request = seen.back();
    for (const auto& [name, count] : c.counts)
      EXPECT_EQ(request.headers.count(name), count) << name;
    // In the third case the name was given as "accept": header names ignore case, so it takes the
    // place of the default instead of adding a second one.
    EXPECT_EQ(testing::header_value(request, "Accept"), c.accept);
    // Two headers in the call mark the X-Token case, where both values must arrive in the order
    // given.
    if (c.headers.has_value() && c.headers->size() == 2) {
      auto [first, last] = request.headers.equal_range("X-Token");
      EXPECT_EQ(first->second, "a");
      EXPECT_EQ(std::next(first)->second, "b");
    }
    EXPECT_EQ(testing::header_value(request, "User-Agent"), "velmora-updater/1.0.0");
  }
}

TEST_F(DownloadTest, PlainHttpIsWarnedAboutButDownloaded) {
  LoopbackServer server(serve);
  auto result = download_package(pending(server, "/package", false), [](const DownloadEvent&) {});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Comparing with a list of one line also shows that the warning is logged once. The line starts
  // with the target, as WarningLog joins it to the message.
  EXPECT_EQ(g_log->take(), std::vector<std::string>{"velmora_updater the update download URL " +
                                                    server.url("http", "/package") +
                                                    " does not use the `https` protocol"});
}

TEST(DownloadOptionsTest, BadHeadersLeaveTheCopyAsItWas) {
  struct Case {
    HeaderList headers;
    const char* error;
  };
  // In the first two cases a good header comes before the bad one, so adding headers one by one to
  // the copy would leave X-Ok behind.
  const Case cases[] = {
      {{{"X-Ok", "1"}, {"Bad Name", "1"}}, "invalid HTTP header name"},
      {{{"X-Ok", "1"}, {"X-Bad", "line\r\nInjected: 1"}}, "failed to parse header value"},
      {{{"", "1"}}, "invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    PendingUpdate copy;
    copy.headers = {{"X-From-Check", "1"}};
    auto applied = apply_download_options(copy, {c.headers, std::chrono::milliseconds(5)});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().message, c.error);
    EXPECT_EQ(copy.headers, (HeaderList{{"X-From-Check", "1"}}));
  }
  // A time-out of the check's never survives into the download.
  PendingUpdate copy;
  copy.timeout = std::chrono::milliseconds(7);
  ASSERT_TRUE(apply_download_options(copy, {}).has_value());
  EXPECT_FALSE(copy.timeout.has_value());
}

TEST(DownloadFormatTest, ContentLengthStatusAndEventTexts) {
  // One leading plus sign is accepted; spaces, other signs, hex and exponents are not.
  // 18446744073709551615 is the largest 64-bit value, and one more gives nullopt instead of
  // wrapping round to 0.
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> lengths[] = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, value] : lengths)
    EXPECT_EQ(read_content_length(header), value) << header.value_or("(absent)");

  // A known status gets its standard reason whatever the server sent, so "Nope" is dropped. The
  // server's text is used for an unknown code such as 599, and without it the number stands alone.
  EXPECT_EQ(status_with_reason(404, "Nope"), "404 Not Found");
  EXPECT_EQ(status_with_reason(503, ""), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(599, "Network Timeout"), "599 Network Timeout");
  EXPECT_EQ(status_with_reason(599, ""), "599");

  EXPECT_EQ(download_event_json(DownloadProgress{4096}),
            R"({"event":"Progress","data":{"chunkLength":4096}})");
  EXPECT_EQ(download_event_json(DownloadStarted{std::nullopt}),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(download_event_json(DownloadFinished{}), R"({"event":"Finished"})");
}

}  // namespace
}  // namespace velmora::update
