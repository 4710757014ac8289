/*
 * Runs the whole update check against loopback HTTP servers and looks at four things: the returned
 * JSON, the pending update stored under its handle, the requests the servers saw, and the captured
 * log lines. context_for() builds the settings and a fixed Windows build at version 1.0.0, so the
 * outcome does not depend on the machine that runs the tests. One capturing logger serves the
 * whole program; the fixture drains it before each test, and tests that compare log lines drain it
 * again just before the check.
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logging/log.h"
#include "tests/update/loopback_server.h"
#include "update/pending_update.h"

namespace velmora::update {
namespace {

using nlohmann::json;
using testing::header_value;
using testing::LoopbackServer;

// Keeps every record, DEBUG included, so the tests can see what the check
// logged and under which target.
class CapturingLogger : public logging::Logger {
 public:
  // Owned copies of a record's text, since the lines are read long after the log call has
  // returned.
  struct Line {
    logging::Level level;
    std::string target;
    std::string message;
  };
  void log(const logging::Record& record) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  // Hands over the lines so far and leaves the list empty, so the next call returns only what was
  // logged in between.
  std::vector<Line> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<Line> m_lines;
};

// Points into the logger that logging::install() took over; it is not owned here and is null until
// the environment's SetUp has run.
CapturingLogger* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto logger = std::make_unique<CapturingLogger>();
    g_log = logger.get();
    // The raw pointer has to be taken before this move, which leaves the local one empty. Level
    // Debug lets through the platform search lines that one test compares.
    ASSERT_TRUE(logging::install(std::move(logger), logging::Level::Debug));
  }
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test, so g_log
// is set by the time a fixture uses it. The variable only exists to make the registration happen
// during static initialisation.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Returns the messages of one level in log order. The target is checked on every line given,
// including those of other levels, so a line logged under another target fails the calling test.
std::vector<std::string> lines_at(const std::vector<CapturingLogger::Line>& lines,
                                  logging::Level level) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    EXPECT_EQ(line.target, "velmora_updater") << line.message;
    if (line.level == level)
      out.push_back(line.message);
  }
  return out;
}

// A newer release for the exact platform and installer kind of context_for(). The date has a
// fraction and an offset, and one member is unknown to the check, so that tests can see both come
// back unchanged.
constexpr const char* kValidManifest = R"({
  "version": "1.2.0", "notes": "Faster viewer", "pub_date": "2024-05-01T12:30:00.25+02:00",
  "platforms": {"windows-x86_64-nsis": {"url": "https://dl.example/setup.exe", "signature": "SIG"}},
  "unrecognised": [1, 2]})";

CheckContext context_for(const std::vector<std::string>& endpoints) {
  // The loopback endpoints are plain http, hence the insecure transport setting. The installer
  // argument and the argv below are there to be found again in the pending update.
  json section = {{"pubkey", "PUBKEY"},
                  {"endpoints", endpoints},
                  {"dangerousInsecureTransportProtocol", true},
                  {"windows", {{"installerArgs", {"/S"}}}}};
  auto settings = read_update_settings(section);
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the caller goes on with default settings.
  EXPECT_TRUE(settings.has_value()) << settings.error().message;
  return CheckContext{settings.value_or(UpdateSettings{}),
                      BuildFacts{"windows", "x86_64", "nsis", Version{1, 0, 0, {}, {}}, "Velmora"},
                      {"/opt/velmora/velmora", "--flag"}};
}

// A port that was just listening and is closed now: connecting is refused.
std::string unreachable_url() {
  int port = 0;
  {
    // The inner scope ends the server before the URL is returned; only its port number is kept.
    LoopbackServer closed(LoopbackServer::reply(200));
    port = closed.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
}

class CheckTest : public ::testing::Test {
 protected:
  // Drops what earlier tests logged, as the logger outlives each of them.
  void SetUp() override { g_log->take(); }
  host::HandleTable m_handles;
};

TEST_F(CheckTest, OffersANewerReleaseAndKeepsItUnderAHandle) {
  LoopbackServer server(LoopbackServer::reply(200, kValidManifest));
  const CheckContext ctx = context_for({server.url("http", "/latest.json")});
  auto result = check(json::parse(R"({"headers": [["X-Channel", "beta"]], "timeout": 5000})"),
                      m_handles, ctx);
  ASSERT_TRUE(result.has_value()) << result.error();

  std::vector<std::string> keys;
  for (const auto& item : result->items()) keys.push_back(item.key());
  // The order of the members is part of the expectation, so they are collected in iteration order
  // and compared as a list.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                            "rawJson"}));
  EXPECT_EQ((*result)["currentVersion"], "1.0.0");
  EXPECT_EQ((*result)["version"], "1.2.0");
  EXPECT_EQ((*result)["date"], "2024-05-01T12:30:00.25+02:00");
  EXPECT_EQ((*result)["body"], "Faster viewer");
  // The manifest is passed on whole, including the member the check does not use.
  EXPECT_EQ((*result)["rawJson"], nlohmann::ordered_json::parse(kValidManifest));

  // The handle in the result leads to the stored update, which carries what a later download and
  // install need.
  const auto pending = m_handles.get<PendingUpdate>((*result)["rid"].get<host::Rid>());
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->download_url.text(), "https://dl.example/setup.exe");
  EXPECT_EQ(pending->signature, "SIG");
  EXPECT_EQ(pending->headers, (HeaderList{{"X-Channel", "beta"}}));
  // The 5000 ms given above apply to the check alone: unlike the headers, the timeout is not
  // carried over to the pending update.
  EXPECT_FALSE(pending->timeout.has_value());
  EXPECT_TRUE(pending->restart_after_install);
  EXPECT_EQ(pending->installer_args, std::vector<std::string>{"/S"});
  EXPECT_EQ(pending->argv, ctx.argv);
  EXPECT_EQ(pending->product_name, "Velmora");

  // Another check gets its own handle; the first stays valid.
  auto again = check(json::object(), m_handles, ctx);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE((*again)["rid"], (*result)["rid"]);
  EXPECT_EQ(m_handles.size(), 2u);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The agent string ends in the running version, 1.0.0, not the offered one. Accept was not among
  // the arguments, so the default is seen.
  EXPECT_EQ(header_value(seen[0], "User-Agent"), "velmora-updater/1.0.0");
  EXPECT_EQ(header_value(seen[0], "Accept"), "application/json");
  EXPECT_EQ(header_value(seen[0], "X-Channel"), "beta");
}

// A manifest of 300,000 members, just under the 4 MiB a manifest may have:
// read in well under a second, members in order. The bound here only
// guards against reading that grows with the square of the members (which
// took minutes); bench/update/manifest_bench shows the figure.
TEST_F(CheckTest, AManifestOfManyMembersIsReadWholeAndInOrder) {
  std::string manifest = R"({"version":"1.2.0","url":"https://dl.example/a","signature":"S")";
  constexpr int kMembers = 300000;
  // Names count down from m300000 to m000001, so a reader that sorted the members would be caught.
  // Each one adds 12 bytes, about 3.6 million in all, which stays below the 4,194,304 asserted
  // next.
  for (int i = 0; i < kMembers; ++i) manifest += fmt::format(R"(,"m{:06}":0)", kMembers - i);
  manifest += R"(,"m000001":"last"})";
  ASSERT_LT(manifest.size(), std::size_t{4} << 20);
  LoopbackServer server(LoopbackServer::reply(200, manifest));
  // The time covers the request as well as the reading, and building the context.
  const auto started = std::chrono::steady_clock::now();
  auto result = check(json::object(), m_handles, context_for({server.url("http", "/m")}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_LT(took, std::chrono::seconds(5));
  const auto& raw = (*result)["rawJson"];
  // The three leading members plus 300,000 distinct names; the repeated m000001 adds none.
  ASSERT_EQ(raw.size(), std::size_t{kMembers} + 3);
  // "m000001" came twice: its first place, its last value.
  auto it = raw.begin();
  EXPECT_EQ(it.key(), "version");
  // Steps over version, url and signature to the first of the numbered members.
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "m300000");
  EXPECT_EQ((std::prev(raw.end())).key(), "m000001");
  EXPECT_EQ(raw["m000001"], "last");
  g_log->take();
}

struct Reply {
  int status = 0;  // 0: nothing listens there
  std::string body;
};

// One row of the endpoint table: what the two servers answer, whether the second may be asked at
// all, and the outcome. Rows are filled by position, so a new field must be added to each of them.
struct EndpointCase {
  const char* name;
  Reply first;
  Reply second;
  bool second_asked;
  // Exactly one of these describes the outcome.
  std::optional<std::string> offered_version;
  // True if the check succeeds without an offer, as after a 204.
  bool null_result = false;
  std::optional<std::string> error_prefix;
  // Must match the ERROR lines in number and order.
  std::vector<std::string> error_lines;  // ERROR log lines, by prefix
};

// A 204 or a body that is not JSON ends the check at once. A failed connection, an unsuccessful
// status or a manifest that cannot be used is logged and the next endpoint is asked. If none is
// left, the last connection or manifest error is returned; a bad status does not replace it, so
// "no version then 404" still reports the missing version. With bad statuses alone, as in "404
// then 500", the general text is returned.
TEST_F(CheckTest, EndpointsAreAskedInOrderUntilOneDecides) {
  const std::string no_version = R"({"url": "https://dl.example/a", "signature": "S"})";
  const EndpointCase cases[] = {
      {"404 then valid",
       {404, ""},
       {200, kValidManifest},
       true,
       "1.2.0",
       false,
       std::nullopt,
       {"update endpoint did not respond with a successful status code"}},
      {"204 first", {204, ""}, {200, kValidManifest}, false, std::nullopt, true, std::nullopt, {}},
      {"unreachable then 500",
       {0, ""},
       {500, ""},
       true,
       std::nullopt,
       false,
       "error sending request for url (http://127.0.0.1:",
       {"failed to check for updates: error sending request for url",
        "update endpoint did not respond with a successful status code"}},
      {"200 not JSON",
       {200, "<html>oops</html>"},
       {200, kValidManifest},
       false,
       std::nullopt,
       false,
       "error decoding response body: ",
       {}},
      {"no version then 404",
       {200, no_version},
       {404, ""},
       true,
       std::nullopt,
       false,
       "missing field `version`",
       {"failed to deserialize update response: missing field `version`",
        "update endpoint did not respond with a successful status code"}},
      {"bad manifest then valid",
       {200, no_version},
       {200, kValidManifest},
       true,
       "1.2.0",
       false,
       std::nullopt,
       {"failed to deserialize update response: missing field `version`"}},
      {"404 then 500",
       {404, ""},
       {500, ""},
       true,
       std::nullopt,
       false,
       "Could not fetch a valid release JSON from the remote",
       {"update endpoint did not respond with a successful status code",
        "update endpoint did not respond with a successful status code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for status 0, where the first URL must lead nowhere.
    std::optional<LoopbackServer> first;
    if (c.first.status != 0)
      first.emplace(LoopbackServer::reply(c.first.status, c.first.body));
    LoopbackServer second(LoopbackServer::reply(c.second.status, c.second.body));
    // The second server already holds its port here, so it cannot be given the one that
    // unreachable_url() has just freed.
    const std::string first_url =
        first.has_value() ? first->url("http", "/latest.json") : unreachable_url();
    g_log->take();

    auto result = check(json::object(), m_handles,
                        context_for({first_url, second.url("http", "/latest.json")}));

    if (c.offered_version.has_value()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ((*result)["version"], *c.offered_version);
    } else if (c.null_result) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->is_null());
    } else {
      ASSERT_FALSE(result.has_value()) << result->dump();
      // Searching backwards from position 0 can only match at the start, so this is a prefix test;
      // the rest of the text holds a port or a parser's wording.
      EXPECT_EQ(result.error().rfind(*c.error_prefix, 0), 0u) << result.error();
    }
    EXPECT_EQ(second.seen().size(), c.second_asked ? 1u : 0u);
    const auto errors = lines_at(g_log->take(), logging::Level::Error);
    // Must be an ASSERT, as the loop below uses the same index for both lists.
    ASSERT_EQ(errors.size(), c.error_lines.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].rfind(c.error_lines[i], 0), 0u) << errors[i];
    }
  }
}

// The running version is 1.0.0. An equal or older version gives null, while 1.0.0+1 is offered, so
// build metadata counts in the comparison. Platform keys are case-sensitive, and a matching
// platform entry is preferred to the url at the top level.
TEST_F(CheckTest, ManifestContentDecidesOfferAndPackage) {
  struct Case {
    const char* manifest;
    const char* outcome;  // "null", the chosen download URL, or the error text
  };
  const Case cases[] = {
      {R"({"version": "v1.2.0", "url": "https://dl.example/one", "signature": "S"})",
       "https://dl.example/one"},
      {R"({"version": "1.0.0", "url": "https://dl.example/one", "signature": "S"})", "null"},
      {R"({"version": "0.9.0", "url": "https://dl.example/one", "signature": "S"})", "null"},
      {R"({"version": "1.0.0+1", "url": "https://dl.example/one", "signature": "S"})",
       "https://dl.example/one"},
      {R"({"version": "1.2.0", "platforms": {"windows-x86_64": {"url": "https://dl.example/generic", "signature": "S"}}})",
       "https://dl.example/generic"},
      {R"({"version": "1.2.0", "platforms": {"Windows-x86_64": {"url": "https://dl.example/generic", "signature": "S"}}})",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found "
       "in the response `platforms` object"},
      {R"({"version": "1.2.0", "url": "https://dl.example/top", "signature": "TOP",
           "platforms": {"windows-x86_64-nsis": {"url": "https://dl.example/nsis", "signature": "S"}}})",
       "https://dl.example/nsis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    LoopbackServer server(LoopbackServer::reply(200, c.manifest));
    auto result = check(json::object(), m_handles, context_for({server.url("http", "/m.json")}));
    std::string outcome;
    if (!result.has_value()) {
      outcome = result.error();
    } else if (result->is_null()) {
      outcome = "null";
    } else {
      // The chosen URL is read from the pending update, as the result's own fields do not show
      // which package was picked.
      outcome =
          m_handles.get<PendingUpdate>((*result)["rid"].get<host::Rid>())->download_url.text();
      // Each offered version in the table starts with 1 once a leading "v" is removed, so "v1.2.0"
      // must come back as "1.2.0".
      EXPECT_EQ((*result)["version"].get<std::string>().front(), '1');
    }
    EXPECT_EQ(outcome, c.outcome);
  }

  // Platform keys are searched in order, the installer kind's first.
  LoopbackServer server(LoopbackServer::reply(200, cases[4].manifest));
  g_log->take();
  ASSERT_TRUE(check(json::object(), m_handles, context_for({server.url("http", "/m.json")})));
  std::vector<std::string> searched;
  for (const auto& line : lines_at(g_log->take(), logging::Level::Debug)) {
    if (line.rfind("checking if the platform key", 0) == 0)
      searched.push_back(line);
  }
  EXPECT_EQ(searched, (std::vector<std::string>{
                          "checking if the platform key windows-x86_64-nsis exists in the response",
                          "checking if the platform key windows-x86_64 exists in the response"}));
}

// Both members are present and null, rather than left out, when the manifest has no pub_date or
// notes.
TEST_F(CheckTest, MissingDateAndNotesAreNull) {
  LoopbackServer server(LoopbackServer::reply(
      200, R"({"version": "2.0.0", "url": "https://dl.example/one", "signature": "S"})"));
  auto result = check(json::object(), m_handles, context_for({server.url("http", "/m.json")}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE((*result)["date"].is_null());
  EXPECT_TRUE((*result)["body"].is_null());
}

// A target argument takes the place of the operating system in the URL and is the only platform
// key looked up. Without one, the URL gets "windows" and the search starts from
// windows-x86_64-nsis.
TEST_F(CheckTest, TargetReplacesTheUrlValueAndThePlatformSearch) {
  LoopbackServer server(LoopbackServer::reply(200, R"({"version": "1.2.0", "platforms": {
      "windows-x86_64-nsis": {"url": "https://dl.example/nsis", "signature": "S"},
      "beta-channel": {"url": "https://dl.example/beta", "signature": "B"}}})"));
  const CheckContext ctx =
      context_for({server.url("http", "/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}")});

  auto with_target = check(json::parse(R"({"target": "beta-channel"})"), m_handles, ctx);
  ASSERT_TRUE(with_target.has_value()) << with_target.error();
  EXPECT_EQ(m_handles.get<PendingUpdate>((*with_target)["rid"].get<host::Rid>())->signature, "B");

  // The manifest does have windows-x86_64-nsis, but with an explicit target there is no fallback,
  // and the error names that single key.
  auto missing = check(json::parse(R"({"target": "windows-x86_64"})"), m_handles, ctx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "the platform `windows-x86_64` was not found in the response `platforms` object");

  auto without = check(json::object(), m_handles, ctx);
  ASSERT_TRUE(without.has_value()) << without.error();

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/beta-channel/x86_64/nsis/1.0.0");
  // The target goes in as given and the architecture is still filled from the build, so x86_64
  // appears twice.
  EXPECT_EQ(seen[1].path, "/windows-x86_64/x86_64/nsis/1.0.0");
  EXPECT_EQ(seen[2].path, "/windows/x86_64/nsis/1.0.0");
}

// The value lists are compared whole, so a default Accept sent beside the caller's, or an "X-A: 1"
// sent beside its replacement, would fail.
TEST_F(CheckTest, RequestHeadersFromTheArguments) {
  struct Case {
    const char* args;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // name → all values
  };
  const Case cases[] = {
      {R"({"headers": [["Accept", "application/vnd.velmora+json"]]})",
       {{"Accept", {"application/vnd.velmora+json"}}}},
      {R"({"headers": [["X-A", "1"], ["x-a", "2"], ["X-B", "b"]]})",
       {{"X-A", {"2"}}, {"X-B", {"b"}}, {"Accept", {"application/json"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A 204 is enough, since only the request matters here; the check then succeeds with null.
    LoopbackServer server(LoopbackServer::reply(204));
    ASSERT_TRUE(check(json::parse(c.args), m_handles, context_for({server.url("http", "/m")})));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    for (const auto& [name, values] : c.expected) {
      std::vector<std::string> got;
      // httplib keeps headers in a multimap that ignores case, so looking up X-A also finds a
      // header sent as x-a.
      for (auto [it, end] = seen[0].headers.equal_range(name); it != end; ++it)
        got.push_back(it->second);
      EXPECT_EQ(got, values) << name;
    }
  }
}

TEST_F(CheckTest, BadArgumentsFailBeforeAnyRequest) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {R"({"headers": [["Bad Header", "x"]]})", "invalid HTTP header name"},
      {R"({"headers": [["X-A", "a\nb"]]})", "failed to parse header value"},
      {R"({"proxy": "not a url"})", "Bad scheme"},
      {R"({"proxy": "ftp://127.0.0.1:21"})", "unsupported proxy scheme `ftp`"},
  };
  // Two endpoints show that a bad argument does not merely skip to the next one: neither server
  // may see a request.
  LoopbackServer server(LoopbackServer::reply(200, kValidManifest));
  LoopbackServer second(LoopbackServer::reply(200, kValidManifest));
  for (const auto& c : cases) {
    auto result = check(json::parse(c.args), m_handles,
                        context_for({server.url("http", "/m"), second.url("http", "/m")}));
    ASSERT_FALSE(result.has_value()) << c.args;
    EXPECT_EQ(result.error(), c.message) << c.args;
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(second.seen().empty());

  // An empty list gets through reading the settings and is refused by the check itself.
  auto no_endpoints = check(json::object(), m_handles, context_for({}));
  ASSERT_FALSE(no_endpoints.has_value());
  EXPECT_EQ(no_endpoints.error(), "Updater does not have any endpoints set.");
}

TEST_F(CheckTest, FollowsAtMostTenRedirectsInARow) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers with the manifest.
  LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
    // The number after the last slash is the count of redirects still to come: /hop/10 takes ten
    // of them to reach /hop/0.
    const int left = std::stoi(request.path.substr(request.path.rfind('/') + 1));
    if (left == 0) {
      response.set_content(kValidManifest, "application/json");
    } else {
      response.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  auto ten = check(json::object(), m_handles, context_for({server.url("http", "/hop/10")}));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ((*ten)["version"], "1.2.0");

  // One hop more than the limit: the eleventh redirect is not followed, although the manifest is
  // just behind it.
  auto eleven = check(json::object(), m_handles, context_for({server.url("http", "/hop/11")}));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_NE(eleven.error().find("Maximum (10) redirects followed"), std::string::npos)
      << eleven.error();
}

TEST_F(CheckTest, TimeoutAndProxyApplyToTheRequest) {
  LoopbackServer slow([](const httplib::Request&, httplib::Response& response) {
    // Well above the 200 ms the caller allows, so the timeout has to come first; the 204 would
    // otherwise count as success.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    response.status = 204;
  });
  auto timed_out =
      check(json::parse(R"({"timeout": 200})"), m_handles, context_for({slow.url("http", "/m")}));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  // The endpoint's host does not exist; only the proxy can answer for it.
  LoopbackServer proxy(LoopbackServer::reply(200, kValidManifest));
  // The proxy's port is known only at run time, so the arguments are put together as text around
  // its URL.
  const std::string args = R"({"proxy": ")" + proxy.url("http", "") + R"("})";
  auto proxied = check(json::parse(args), m_handles,
                       context_for({"http://releases.velmora.invalid/latest.json"}));
  ASSERT_TRUE(proxied.has_value()) << proxied.error();
  EXPECT_EQ((*proxied)["version"], "1.2.0");
  ASSERT_EQ(proxy.seen().size(), 1u);
  // A plain http request through a proxy carries the full URL in its request line, which shows
  // that the proxy was asked for the endpoint and not for a path of its own.
  EXPECT_EQ(proxy.seen()[0].target, "http://releases.velmora.invalid/latest.json");
}

}  // namespace
}  // namespace velmora::update
