// The real velmora.exe under Wine on the stand-in engine
// (tests/webview2_standin): start-up, the hand-over held by the clearing,
// requests to the program's own origins and bridge calls, channel messages
// sent from a worker, file reads posted as shared buffers to the page and its
// frames, file drops, pop-ups, the engine's process failures and the failures
// to start, and the exit flow. Each run gives the stand-in a
// script of engine events and reads back its journal: what the program
// answered, which faults of the engine's contract the stand-in saw (leaks,
// releases too many, calls off the UI thread, navigation before the document
// scripts were in place, a message loop inside an engine callback) and what
// was left alive at the end.

#ifndef UNICODE
#define UNICODE
#endif
// Before windows.h, which would bring the older winsock.h.
#include "tests/update/loopback_server.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "platform/paths.h"
#include "tests/files.h"
#include "tests/message_box_win32.h"
#include "tests/platform/wine_browser.h"
#include "tests/update/minisign_tool.h"
#include "tests/webview2_standin/fnv.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using velmora::test_env::beside_test;
using velmora::test_env::read_file;

fs::path program_log() {
  const auto root = velmora::platform::local_app_data_dir();
  return root.has_value() ? *root / "com.velmora.workstation" / "logs" / "Velmora.log" : fs::path();
}

std::string utf8(const std::wstring& text) {
  if (text.empty())
    return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
  out.pop_back();
  return out;
}

struct ProgramRun {
  std::optional<DWORD> exit_code;
  std::vector<std::string> boxes;  // the text of each message box, dismissed as a user would
  std::vector<json> journal;
  std::string log;

  [[nodiscard]] std::vector<json> events(const std::string& name) const {
    std::vector<json> found;
    for (const json& entry : journal) {
      if (entry.value("event", "") == name)
        found.push_back(entry);
    }
    return found;
  }
  [[nodiscard]] std::optional<json> response(const std::string& label) const {
    for (const json& entry : journal) {
      if (entry.value("label", "") == label &&
          (entry.value("event", "") == "response" || entry.value("event", "") == "network"))
        return entry;
    }
    return std::nullopt;
  }
  // The position of the first entry matching, or npos.
  [[nodiscard]] std::size_t index_of(const std::string& event, const std::string& key,
                                     const std::string& value) const {
    for (std::size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].value("event", "") == event && journal[i].value(key, "") == value)
        return i;
    }
    return std::string::npos;
  }
  [[nodiscard]] std::string faults() const {
    std::string text;
    for (const json& entry : events("fault")) text += entry.value("what", "") + "\n";
    return text;
  }
};

// Where every thread of the prefix's processes waits, printed with the
// test's output: Wine's debugger, asked for a program that does not end (a
// worker pool's end once hung the program this way, on a loaded machine).
void print_wine_threads() {
  std::wstring command_line = L"winedbg --command \"bt all\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION debugger{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &debugger)) {
    std::fprintf(stderr, "winedbg could not be started: %lu\n", GetLastError());
    return;
  }
  if (WaitForSingleObject(debugger.hProcess, 60000) == WAIT_TIMEOUT)
    TerminateProcess(debugger.hProcess, 1);
  CloseHandle(debugger.hThread);
  CloseHandle(debugger.hProcess);
}

// Runs the program in `folder_name` beside the test (by default the real
// velmora.exe on the stand-in) with `script` and waits for its end,
// answering every message box.
ProgramRun run_program(const json& script, const char* folder_name = "standin-program") {
  ProgramRun run;
  const fs::path folder = beside_test(folder_name);
  const fs::path program = folder / "velmora.exe";
  EXPECT_TRUE(fs::exists(program)) << program;
  const fs::path script_file = folder / "script.json";
  const fs::path journal_file = folder / "journal.jsonl";
  std::ofstream(script_file, std::ios::binary) << script.dump();
  std::error_code ignored;
  fs::remove(journal_file, ignored);
  fs::remove(program_log(), ignored);
  SetEnvironmentVariableW(L"VELMORA_STANDIN_SCRIPT", script_file.c_str());
  SetEnvironmentVariableW(L"VELMORA_STANDIN_JOURNAL", journal_file.c_str());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, folder.c_str(), &startup, &process);
  EXPECT_TRUE(started) << "CreateProcessW: " << GetLastError();
  if (!started)
    return run;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
    if (HWND box = velmora::test_env::find_message_box(process.dwProcessId, L"Velmora")) {
      run.boxes.push_back(utf8(velmora::test_env::message_box_text(box)));
      velmora::test_env::dismiss_message_box(box);
      std::this_thread::sleep_for(300ms);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program did not end within 90 s";
      print_wine_threads();
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 5000);
      break;
    }
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code))
    run.exit_code = code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::ifstream lines(journal_file, std::ios::binary);
  for (std::string line; std::getline(lines, line);) {
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded())
      run.journal.push_back(std::move(entry));
  }
  run.log = read_file(program_log());
  return run;
}

// What every clean run ends with: no fault of the engine's contract and
// every engine object released.
void expect_clean(const ProgramRun& run) {
  EXPECT_EQ(run.faults(), "");
  const auto reports = run.events("report");
  ASSERT_EQ(reports.size(), 1u) << "the stand-in wrote no report";
  EXPECT_EQ(reports.front()["live"], json::object()) << "engine objects left unreleased";
  for (const json& entry : run.events("network")) {
    EXPECT_EQ(entry.value("uri", "").find(".localhost"), std::string::npos)
        << "a request to the program's own host went to the network: " << entry.dump();
  }
}

json step(std::string what, json more = json::object()) {
  more["do"] = std::move(what);
  return more;
}

const std::string kStartPage = "http://velmora.localhost/";
const std::string kBridge = "http://velmora-bridge.localhost/";
const std::string kBackend = "http://127.0.0.1:3780/";

TEST(StandinEngine, StartsShowsTheStartPageHoldsTheHandOverForTheClearingAndExitsWhenClosed) {
  // An earlier run met an untrusted workstation page: its marker asks this
  // start to clear before the first workstation page (a clean start clears
  // nothing).
  const auto root = velmora::platform::local_app_data_dir();
  ASSERT_TRUE(root.has_value());
  const fs::path data = *root / "com.velmora.workstation";
  fs::create_directories(data);
  std::ofstream(data / "clear-backend-caches") << "";
  const ProgramRun run = run_program(
      {{"options", {{"hold_clearing", true}}},
       {"steps",
        {step("wait_document", {{"uri", kStartPage}}), step("navigate", {{"uri", kBackend}}),
         step("finish_clearing"), step("wait_document", {{"uri", kBackend}}), step("close")}}});

  expect_clean(run);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  EXPECT_TRUE(run.boxes.empty());
  const auto start = run.response("document");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->value("status", 0), 200);
  EXPECT_EQ(start->value("uri", "").rfind(kStartPage, 0), 0u) << start->dump();
  EXPECT_NE((*start)["headers"].value("Content-Type", "").find("text/html"), std::string::npos);
  const auto documents = run.events("document");
  ASSERT_FALSE(documents.empty());
  EXPECT_TRUE(documents.front().value("page_api", false)) << "the start page had no page API";
  EXPECT_TRUE(documents.front().value("drop_script", false));
  EXPECT_FALSE(run.events("clear_browsing_data").empty());
  // The page's own navigation to the backend waits for the clearing and
  // goes on once it has ended.
  const std::size_t held = run.index_of("navigation_cancelled", "uri", kBackend);
  const std::size_t cleared = run.index_of("step", "do", "finish_clearing");
  const std::size_t shown = run.index_of("document", "uri", kBackend);
  EXPECT_LT(held, cleared);
  EXPECT_LT(cleared, shown);
  EXPECT_NE(shown, std::string::npos);
  bool close_told = false;
  for (const json& entry : run.events("execute_script"))
    close_told = close_told ||
                 entry.value("script", "").find("velmora-close-requested") != std::string::npos;
  EXPECT_TRUE(close_told) << "the page never heard the close request";
  EXPECT_FALSE(run.events("controller_closed").empty());
}

json call(std::string label, std::string command, json more = json::object()) {
  more["label"] = std::move(label);
  more["uri"] = kBridge + command;
  if (!more.contains("key"))
    more["key"] = true;
  if (!more.contains("body"))
    more["body"] = "{}";
  if (!more["headers"].contains("Velmora-Call"))
    more["headers"]["Velmora-Call"] = "1";
  return step("request", std::move(more));
}

json fetch(std::string label, std::string uri) {
  return step("request", {{"label", std::move(label)}, {"uri", std::move(uri)}, {"method", "GET"}});
}

// Requests of every kind from the start page, in one run: what the program
// answers each, and that none goes to the network.
TEST(StandinEngine, AnswersEveryRequestToItsOwnHostsAndRefusesBridgeCallsItMustNot) {
  // A file of the test's own, larger than the journal keeps whole.
  const fs::path file = beside_test("standin-program") / "study.dcm";
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 7) & 0xFF);
  std::ofstream(file, std::ios::binary) << content;

  const ProgramRun run = run_program(
      {{"steps",
        {step("wait_document", {{"uri", kStartPage}}),
         call("specs", "get_system_specs"),
         call("no key", "get_system_specs", {{"key", false}}),
         call("foreign origin", "get_system_specs", {{"origin", "http://evil.example"}}),
         call("https origin", "get_system_specs", {{"origin", "https://velmora.localhost"}}),
         call("other port", "get_system_specs", {{"origin", "http://velmora.localhost:8080"}}),
         call("no origin", "get_system_specs", {{"origin", nullptr}}),
         call("preflight", "get_system_specs", {{"method", "OPTIONS"}, {"key", false}}),
         call("shared worker", "get_system_specs", {{"source", "shared_worker"}}),
         call("service worker", "get_system_specs", {{"source", "service_worker"}}),
         call("file", "read_local_dicom_file",
              {{"body", json{{"filePath", file.string()}}.dump()}}),
         call("missing file", "read_local_dicom_file",
              {{"body", json{{"filePath", (file.parent_path() / "none.dcm").string()}}.dump()}}),
         call("no deferral", "get_system_specs", {{"fail_deferral", true}}),
         call("unreadable request", "get_system_specs", {{"fail_uri", true}}),
         call("answer refused once", "get_system_specs", {{"failed_responses", 1}}),
         fetch("asset", kStartPage + "index.html"),
         fetch("https asset", "https://velmora.localhost/index.html"),
         fetch("asset at a port", "http://velmora.localhost:8080/index.html"),
         fetch("bridge over https", "https://velmora-bridge.localhost/get_system_specs"),
         step("drop", {{"files", {file.string()}}, {"x", 12}, {"y", 34}}),
         step("wait", {{"ms", 300}}),
         step("close")}}});

  expect_clean(run);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  struct Case {
    const char* label;
    int status;
    const char* body_part;  // in the body; nullptr: not looked at
  };
  const Case cases[] = {
      {"specs", 200, "cpu_cores"},
      {"no key", 403, "the request does not come from the page bridge"},
      {"foreign origin", 400, "not allowed"},
      {"https origin", 400, "not allowed"},
      {"other port", 400, "not allowed"},
      {"no origin", 403, "only POST requests with an origin"},
      {"preflight", 204, nullptr},
      {"shared worker", 403, "a worker, not a document"},
      {"service worker", 403, "a worker, not a document"},
      {"missing file", 400, "File does not exist"},
      {"no deferral", 503, "could not be held open"},
      {"unreadable request", 500, "the request could not be read"},
      // The engine would not take the answer: an error status, bare.
      {"answer refused once", 500, nullptr},
      {"asset", 200, "<"},
      {"https asset", 404, "not one of the program's origins"},
      {"asset at a port", 404, "not one of the program's origins"},
      {"bridge over https", 404, "not one of the program's origins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = run.response(c.label);
    ASSERT_TRUE(answer.has_value()) << "no answer journaled";
    ASSERT_EQ(answer->value("event", ""), "response") << answer->dump();
    EXPECT_EQ(answer->value("status", 0), c.status) << answer->dump();
    if (c.body_part != nullptr) {
      EXPECT_NE(answer->value("body", "").find(c.body_part), std::string::npos) << answer->dump();
    }
  }
  // The file's bytes whole, as a stream of their own size.
  const auto read = run.response("file");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value("status", 0), 200);
  EXPECT_EQ((*read)["headers"].value("Content-Type", ""), "application/octet-stream");
  EXPECT_EQ(read->value("size", 0u), content.size());
  EXPECT_EQ(read->value("stat_size", 0u), content.size());
  EXPECT_EQ(read->value("fnv", ""), velmora::standin::fnv(content));
  // The drop reaches the page as its event, with the file's path.
  bool dropped = false;
  for (const json& entry : run.events("execute_script")) {
    const std::string script = entry.value("script", "");
    dropped = dropped || (script.find("velmora-drag-drop") != std::string::npos &&
                          script.find("study.dcm") != std::string::npos);
  }
  EXPECT_TRUE(dropped) << "the page never heard of the dropped file";
}

// A file read the page asks to receive beside the answer goes into a shared
// buffer, posted read-only to the calling document with the call's id and
// closed on the program's side; the answer carries no bytes. Where the engine
// cannot make the buffer, the same call is answered with the bytes, and the
// log says once why reads take the slower way.
//
// A read of `file` for call `id`, asking for its bytes beside the answer in
// the main document ("page") or in a child frame ("frame").
json delivered_read(std::string label, std::string id, const fs::path& file,
                    std::string deliver = "page") {
  return call(std::move(label), "read_local_dicom_file",
              {{"body", json{{"filePath", file.string()}}.dump()},
               {"headers", {{"Velmora-Call", std::move(id)}, {"Velmora-Deliver", deliver}}}});
}

// A study file of the test's own, with a name beyond ASCII; its bytes.
std::string write_study(const fs::path& file) {
  std::string content;
  for (int i = 0; i < 300001; ++i) content += static_cast<char>((i * 13) & 0xFF);
  std::ofstream(file, std::ios::binary) << content;
  return content;
}

const std::string kFallback = "Page file reads take the slower request path";

TEST(StandinEngine, FileReadsReachThePageAsSharedBuffersOrElseInTheAnswer) {
  const fs::path file = beside_test("standin-program") / "series 1 ö.dcm";
  const std::string content = write_study(file);
  const auto read = [&](std::string label, std::string id) {
    return delivered_read(std::move(label), std::move(id), file);
  };
  const json steps = {step("wait_document", {{"uri", kStartPage}}), read("first", "velmora-7"),
                      read("second", "velmora-8"), step("close")};

  struct Case {
    const char* name;
    bool buffers_fail;
  };
  for (const Case c : {Case{"shared buffers", false}, Case{"no shared buffer made", true}}) {
    SCOPED_TRACE(c.name);
    const ProgramRun run =
        run_program({{"options", {{"shared_buffers_fail", c.buffers_fail}}}, {"steps", steps}});
    expect_clean(run);
    const auto posted = run.events("shared_buffer");
    for (const char* label : {"first", "second"}) {
      const auto answer = run.response(label);
      ASSERT_TRUE(answer.has_value()) << label;
      EXPECT_EQ(answer->value("status", 0), 200) << answer->dump();
      if (c.buffers_fail) {
        EXPECT_EQ((*answer)["headers"].value("Content-Type", ""), "application/octet-stream");
        EXPECT_EQ(answer->value("fnv", ""), velmora::standin::fnv(content)) << label;
      } else {
        EXPECT_EQ((*answer)["headers"].value("Content-Type", ""),
                  "application/vnd.velmora.delivered");
        EXPECT_EQ(answer->value("size", 1u), 0u) << label;
      }
    }
    if (c.buffers_fail) {
      EXPECT_TRUE(posted.empty());
      const auto first = run.log.find(kFallback);
      EXPECT_NE(first, std::string::npos) << run.log;
      EXPECT_EQ(run.log.find(kFallback, first + 1), std::string::npos) << "logged more than once";
      continue;
    }
    EXPECT_EQ(run.log.find(kFallback), std::string::npos) << run.log;
    ASSERT_EQ(posted.size(), 2u);
    const std::string ids[] = {"velmora-7", "velmora-8"};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(posted[i]["data"], json({{"velmoraCall", ids[i]}, {"length", content.size()}}));
      EXPECT_EQ(posted[i].value("document", "").rfind(kStartPage, 0), 0u) << posted[i].dump();
      EXPECT_TRUE(posted[i].value("read_only", false));
      EXPECT_EQ(posted[i].value("fnv", ""), velmora::standin::fnv(content));
    }
    const auto released = run.events("shared_buffer_released");
    ASSERT_EQ(released.size(), 2u);
    for (const json& entry : released) EXPECT_TRUE(entry.value("closed", false));
  }
}

// A child frame's read: the request does not tell which frame sent it, so
// the buffer goes to the frames showing the caller's origin, and to no other
// document. Once no such frame is left, the bytes come in the answer.
TEST(StandinEngine, AFramesFileReadIsPostedToTheFramesOfItsOriginOnly) {
  const fs::path file = beside_test("standin-program") / "series 1 ö.dcm";
  const std::string content = write_study(file);
  const ProgramRun run =
      run_program({{"steps",
                    {step("wait_document", {{"uri", kStartPage}}),
                     step("frame", {{"name", "viewer"}, {"uri", kStartPage + "viewer.html"}}),
                     step("frame", {{"name", "foreign"}, {"uri", "http://127.0.0.1:3780/x.html"}}),
                     delivered_read("from the frame", "velmora-21", file, "frame"),
                     step("frame_gone", {{"name", "viewer"}}), step("wait", {{"ms", 100}}),
                     delivered_read("frame gone", "velmora-22", file, "frame"), step("close")}}});

  expect_clean(run);
  const auto posted = run.events("shared_buffer");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].value("frame", ""), "viewer");
  EXPECT_EQ(posted[0]["data"], json({{"velmoraCall", "velmora-21"}, {"length", content.size()}}));
  EXPECT_TRUE(posted[0].value("read_only", false));
  EXPECT_EQ(posted[0].value("fnv", ""), velmora::standin::fnv(content));
  const auto delivered = run.response("from the frame");
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ((*delivered)["headers"].value("Content-Type", ""), "application/vnd.velmora.delivered");
  const auto answered = run.response("frame gone");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->value("status", 0), 200) << answered->dump();
  EXPECT_EQ((*answered)["headers"].value("Content-Type", ""), "application/octet-stream");
  EXPECT_EQ(answered->value("fnv", ""), velmora::standin::fnv(content));
  EXPECT_NE(run.log.find(kFallback + ": no frame of the calling page's origin"), std::string::npos)
      << run.log;
  const auto released = run.events("shared_buffer_released");
  ASSERT_EQ(released.size(), 2u);
  for (const json& entry : released) EXPECT_TRUE(entry.value("closed", false));
}

// window.open and target=_blank: never an engine window; web and mail links
// of the program's pages go to the system browser, the rest is refused.
TEST(StandinEngine, NewWindowsAreHandledByTheProgram) {
  // The web link goes to winebrowser, pointed at a recording script: no real
  // browser (or mail program, so the case sends no mail link) starts.
  velmora::platform::testing::BrowserRecorder recorder;
  ASSERT_EQ(recorder.setup_error(), "");
  const std::string link = "https://example.org/guide";
  const ProgramRun run = run_program(
      {{"steps",
        {step("wait_document", {{"uri", kStartPage}}),
         step("new_window", {{"uri", "file:///C:/windows/win.ini"}}),
         step("new_window", {{"uri", "javascript:alert(1)"}}), step("new_window", {{"uri", link}}),
         step("wait", {{"ms", 300}}), step("close")}}});

  expect_clean(run);
  const auto windows = run.events("new_window");
  ASSERT_EQ(windows.size(), 3u);
  for (const json& entry : windows) {
    EXPECT_TRUE(entry.value("handled", false)) << entry.dump();
    EXPECT_FALSE(entry.value("engine_window", true)) << entry.dump();
  }
  for (const char* refused : {"file:///C:/windows/win.ini", "javascript:alert(1)"}) {
    EXPECT_NE(run.log.find(std::string("[INFO] Refused a new window for ") + refused),
              std::string::npos)
        << run.log;
  }
  EXPECT_EQ(run.log.find("Refused a new window for https:"), std::string::npos) << run.log;
  const auto launches = recorder.wait_for_launches(30s);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches.front(),
            std::vector<std::string>{velmora::platform::testing::as_winebrowser_passes_it(link)});
}

// The engine's processes end under the program: it comes back where it was.
TEST(StandinEngine, ComesBackAfterItsEnginesProcessesEnd) {
  struct Case {
    const char* name;
    const char* kind;
    std::size_t environments;  // made in the run
    bool reloads;
  };
  const Case cases[] = {{"browser process", "browser", 2, false}, {"renderer", "render", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program(
        {{"steps",
          {step("wait_document", {{"uri", kStartPage}}), step("process_failed", {{"kind", c.kind}}),
           step("wait_document", {{"uri", kStartPage}, {"count", 2}}),
           call("specs", "get_system_specs"), step("close")}}});
    expect_clean(run);
    ASSERT_TRUE(run.exit_code.has_value());
    EXPECT_EQ(*run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(run.events("create_environment").size(), c.environments);
    EXPECT_EQ(run.events("controller_created").size(), c.environments);
    EXPECT_EQ(!run.events("reload").empty(), c.reloads);
    // The page API is in the new document, and the bridge answers it.
    const auto documents = run.events("document");
    ASSERT_GE(documents.size(), 2u);
    EXPECT_TRUE(documents.back().value("page_api", false));
    const auto specs = run.response("specs");
    ASSERT_TRUE(specs.has_value());
    EXPECT_EQ(specs->value("status", 0), 200) << specs->dump();
  }
}

// A release service on the port the update build of the program asks,
// serving the package signed at configure time with the key that build
// trusts.
velmora::update::testing::LoopbackServer::Handler release_service() {
  const fs::path release = VELMORA_STANDIN_RELEASE_DIR;
  const std::string base = "http://127.0.0.1:" + std::to_string(VELMORA_STANDIN_RELEASE_PORT);
  const std::string signature =
      velmora::update::testing::base64(read_file(release / "package.exe.minisig"));
  const std::string manifest =
      json{{"version", "99.0.0"},
           {"platforms",
            {{"windows-x86_64", {{"url", base + "/package.exe"}, {"signature", signature}}}}}}
          .dump();
  return [manifest, package = read_file(release / "package.exe")](const httplib::Request& request,
                                                                  httplib::Response& response) {
    if (request.path == "/latest.json")
      response.set_content(manifest, "application/json");
    else if (request.path == "/package.exe")
      response.set_content(package, "application/octet-stream");
    else
      response.status = 404;
  };
}

// The updater's download sends its events on a channel from a worker
// thread, while the page's fetch of that channel waits: the held answer is
// sent, and released, on the UI thread alone (the stand-in journals a fault
// for any engine object touched elsewhere).
TEST(StandinEngine, ChannelMessagesFromAWorkerAreAnsweredOnTheUiThread) {
  const velmora::update::testing::LoopbackServer release(release_service(),
                                                         VELMORA_STANDIN_RELEASE_PORT);
  ASSERT_GT(release.port(), 0) << "port " << VELMORA_STANDIN_RELEASE_PORT << " is taken";
  const std::uint64_t channel = 4242;
  const ProgramRun run = run_program(
      {{"steps",
        {step("wait_document", {{"uri", kStartPage}}), call("check", "plugin%3Aupdater%7Ccheck"),
         call("events", "plugin%3Achannel%7Cfetch",
              {{"body", json{{"id", channel}}.dump()}, {"wait", false}}),
         call("download", "plugin%3Aupdater%7Cdownload",
              {{"body",
                R"({"rid":@rid@,"onEvent":"__velmoraChannel:)" + std::to_string(channel) + R"("})"},
               {"rid_from", "check"}}),
         step("wait", {{"ms", 300}}), step("close")}}},
      "standin-update-program");

  expect_clean(run);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 0u);
  const auto checked = run.response("check");
  ASSERT_TRUE(checked.has_value());
  ASSERT_EQ(checked->value("status", 0), 200) << checked->dump();
  EXPECT_NE(checked->value("body", "").find(R"("version":"99.0.0")"), std::string::npos);
  const auto downloaded = run.response("download");
  ASSERT_TRUE(downloaded.has_value());
  EXPECT_EQ(downloaded->value("status", 0), 200) << downloaded->dump();
  const auto events = run.response("events");
  ASSERT_TRUE(events.has_value()) << "the channel's fetch was never answered";
  ASSERT_EQ(events->value("status", 0), 200) << events->dump();
  const json batch = json::parse(events->value("body", ""), nullptr, false);
  ASSERT_TRUE(batch.is_array() && !batch.empty()) << events->dump();
  EXPECT_EQ(batch.front().value("event", ""), "Started") << events->dump();
}

// The engine cannot start, or not again: the user is told in words that fit
// the error, from the UI loop (never inside an engine callback), and the run
// ends with 101.
TEST(StandinEngine, TellsTheUserWhyTheEngineCannotStart) {
  struct Case {
    const char* name;
    json options;
    std::vector<json> steps;
    const char* words;
  };
  const Case cases[] = {
      {"no runtime", {{"environment_result", "80070002"}}, {}, "is not installed"},
      {"runtime too old", {{"old_runtime", true}}, {}, "too old"},
      {"access denied", {{"environment_result", "80070005"}}, {}, "access was denied"},
      {"any other error", {{"environment_result", "80004005"}}, {}, "0x80004005"},
      {"the engine keeps failing",
       {{"environments_that_work", 1}},
       {step("wait_document", {{"uri", kStartPage}}),
        step("process_failed", {{"kind", "browser"}})},
       "0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program({{"options", c.options}, {"steps", c.steps}});
    EXPECT_EQ(run.faults(), "");
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(run.boxes.front().find(c.words), std::string::npos) << run.boxes.front();
    EXPECT_NE(run.boxes.front().find("IT department"), std::string::npos) << run.boxes.front();
    ASSERT_TRUE(run.exit_code.has_value());
    EXPECT_EQ(*run.exit_code, 101u);
    const auto reports = run.events("report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front()["live"], json::object());
  }
}

}  // namespace
