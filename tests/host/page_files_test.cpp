// Files read by pages in a real WebKitGTK window, through the program's own
// command and permission check: the bytes exact both ways (the Array of
// invoke, the Uint8Array of readFile), straight into the page through the
// page-process extension or, without it, through the request path; the same
// refusals as ever; nothing for frames of other origins; no descriptor left
// behind in the page process.

#include <gtest/gtest.h>
#include <httplib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bridge/own_commands.h"
#include "bridge/permission_check.h"
#include "host/app.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

using testing::one_window_config;
using testing::page_with;
using testing::poll_script;
using testing::run_guarded;
using testing::run_until_results;
using testing::serving;

// Files as pages read them, through the program's own command and permission
// check: the Array of invoke (what the JSON form gave) and the Uint8Array of
// readFile, each described by the page as its type, length and an FNV-1a
// hash of its values in order (the whole content too when it is short).
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t hash = 0x811c9dc5;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x01000193;
  }
  return hash;
}

std::string described(std::string_view kind, std::string_view bytes) {
  std::string text = fmt::format("{} {} {}", kind, bytes.size(), fnv1a(bytes));
  if (bytes.size() <= 8) {
    nlohmann::json values = nlohmann::json::array();
    for (const char byte : bytes) values.push_back(static_cast<unsigned char>(byte));
    text += " " + values.dump();
  }
  return text;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

struct FileCase {
  std::string name;
  std::string bytes;
};

std::vector<FileCase> file_cases() {
  std::string framed = random_bytes(70001, 7);
  framed.front() = '\xff';
  framed.back() = '\0';
  return {
      {"empty", ""},
      {"one byte", "\x2a"},
      {"0 127 255", std::string("\x00\x7f\xff", 3)},
      {"255 first, 0 last", framed},
      {"1000003 bytes", random_bytes(1000003, 11)},
      {"4 MB and 7 bytes", random_bytes(4 * 1024 * 1024 + 7, 13)},
      {"65537 bytes", random_bytes(65537, 17)},
      // The name is the file's: spaces and characters beyond ASCII.
      {"scan 01 – Müller ☢ 読影", random_bytes(3001, 19)},
  };
}

// A page that wraps fetch and the Response readers once it runs: the page API
// took its own references at injection, so neither the run key nor the
// replies pass through the wrappers.
// How a page describes what it received, and records each outcome in
// window.results.
constexpr const char* kDescribeScript = R"(
window.results = {};
const fnv = (values) => {
  let hash = 0x811c9dc5;
  for (let i = 0; i < values.length; ++i) hash = Math.imul(hash ^ values[i], 0x01000193) >>> 0;
  return hash;
};
const shown = (kind, values) =>
  kind + " " + values.length + " " + fnv(values) +
  (values.length <= 8 ? " " + JSON.stringify(Array.prototype.slice.call(values)) : "");
const asArray = (value) => {
  if (!Array.isArray(value) || Object.getPrototypeOf(value) !== Array.prototype) return "not an Array";
  for (let i = 0; i < value.length; ++i)
    if (!Number.isInteger(value[i]) || value[i] < 0 || value[i] > 255) return "element " + i + ": " + value[i];
  return shown("Array", value);
};
const asBytes = (value) => {
  if (!(value instanceof Uint8Array)) return "not a Uint8Array";
  if (value.byteOffset !== 0 || value.buffer.byteLength !== value.length) return "a view of a larger buffer";
  return shown("Uint8Array", value);
};
const record = (name, promise, describe) => promise.then(
  (value) => { window.results[name] = "ok:" + describe(value); },
  (error) => { window.results[name] = "err:" + error; });
)";

constexpr const char* kReadScript = R"(
const wrapped = [];
const ownFetch = window.fetch;
window.fetch = (...args) => { wrapped.push(String(args[0])); return ownFetch(...args); };
Response.prototype.arrayBuffer = () => Promise.reject("wrapped arrayBuffer");
Response.prototype.text = () => Promise.reject("wrapped text");
Promise.all(files.map(([name, filePath]) => Promise.all([
  record(name + " / invoke", velmora.invoke("read_local_dicom_file", { filePath }), asArray),
  record(name + " / readFile", velmora.readFile(filePath), asBytes),
]))).then(() => { window.results["wrapped"] = wrapped.join(" "); });
)";

std::string files_script(const std::vector<std::pair<std::string, std::string>>& files,
                         std::string_view body) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, path] : files) list.push_back({name, path});
  return "const files = " + list.dump() + ";\n" + kDescribeScript + std::string(body);
}

class PageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = std::filesystem::temp_directory_path() /
               fmt::format("velmora-page-files-{}", static_cast<long>(getpid()));
    std::filesystem::create_directories(m_folder);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = m_folder / (name + ".dcm");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return path.string();
  }

  // The program's own commands and permission check; `page_origin` is a
  // remote origin given the page API (as the workstation's is).
  // `web_process` names the folder of the page-process extension: an empty
  // one leaves the program without it.
  static Result<std::unique_ptr<App>> program_app(
      AssetResolver assets, std::string page_origin = {},
      std::optional<std::filesystem::path> web_process = std::nullopt) {
    PageGuard pages;
    if (!page_origin.empty())
      pages.page_origins.push_back(std::move(page_origin));
    AppBuilder builder;
    builder.invoke_handler(bridge::own_commands())
        .permission_check(bridge::make_bridge_guard([] {
                            return platform::HoldReport{platform::HoldState::Ours, {}};
                          }).check)
        .page_guard(std::move(pages));
    if (web_process)
      builder.web_process_folder(*web_process);
    return builder.build(one_window_config(std::move(assets)));
  }

  std::filesystem::path m_folder;
};

TEST_F(PageFiles, InvokeGivesTheArrayAndReadFileTheBytesOfEachFile) {
  const auto cases = file_cases();
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& c : cases) files.emplace_back(c.name, write(c.name, c.bytes));
  const std::string missing = (m_folder / "no such folder" / "x.dcm").string();
  files.emplace_back("missing", missing);

  auto app = program_app(serving(page_with(files_script(files, kReadScript))));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(**app, 2 * files.size() + 1);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.value(c.name + " / invoke", ""), "ok:" + described("Array", c.bytes));
    EXPECT_EQ(got.value(c.name + " / readFile", ""), "ok:" + described("Uint8Array", c.bytes));
  }
  EXPECT_EQ(got.value("missing / invoke", ""), "err:File does not exist: " + missing);
  EXPECT_EQ(got.value("missing / readFile", ""), "err:File does not exist: " + missing);
  EXPECT_EQ(got.value("wrapped", "not recorded"), "");
}

// A remote page without the grant is refused both ways, with the same text,
// and reads nothing.
TEST_F(PageFiles, RemotePageIsRefusedBothWaysAlike) {
  const std::string path = write("remote", "\x01\x02\x03");
  httplib::Server server;
  server.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_with(files_script({{"remote", path}}, R"(
const length = (value) => value.length;
record("invoke", velmora.invoke("read_local_dicom_file", { filePath: files[0][1] }), length);
record("readFile", velmora.readFile(files[0][1]), length);
)")),
                    "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving_thread([&] { server.listen_after_bind(); });

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto app = program_app(serving("<html><body>start</body></html>"), origin);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(
      **app, 2, [&](App& a) { ASSERT_TRUE(a.navigate("main", origin + "/page").has_value()); });
  server.stop();
  serving_thread.join();

  EXPECT_EQ(got.value("invoke", ""), "err:Command read_local_dicom_file not allowed by ACL");
  EXPECT_EQ(got.value("readFile", ""), got.value("invoke", "-"));
}

// Bytes this process has read from files and pipes (/proc/self/io).
std::uint64_t bytes_read_here() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:")
      return value;
  }
  return 0;
}

// The descriptors open in this process's page processes, the engine's
// WebKitWebProcess children.
std::size_t page_process_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;
    // "pid (comm) state ppid ...": the name may hold blanks, the last ")" ends it.
    const std::size_t close = line.rfind(')');
    const std::size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent != static_cast<long>(getpid()) ||
        !line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      continue;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(entry.path() / "fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++count;
  }
  return count;
}

// A file larger than any step of a read, exact in the page both ways: with
// the page-process extension it never passes through this (the UI) process;
// without it (an empty extension folder) it takes the request path, read
// here, with the same bytes.
TEST_F(PageFiles, A64MiBFileArrivesExactWithOrWithoutThePageProcessExtension) {
  const std::string bytes = random_bytes(std::size_t{64} << 20, 23);
  const std::string path = write("large", bytes);
  const std::filesystem::path no_extension = m_folder / "no-extension";
  std::filesystem::create_directories(no_extension);
  struct Way {
    const char* name;
    std::optional<std::filesystem::path> folder;
    bool read_here;
  };
  const Way ways[] = {{"request path", no_extension, true},
                      {"page-process extension", std::nullopt, false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto app = program_app(serving(page_with(files_script({{"large", path}}, R"(
record("large", velmora.readFile(files[0][1]), asBytes);
)"))),
                           {}, way.folder);
    ASSERT_TRUE(app.has_value()) << app.error().message;
    const std::uint64_t before = bytes_read_here();
    const auto got = run_until_results(**app, 1);
    const std::uint64_t read_here = bytes_read_here() - before;
    EXPECT_EQ(got.value("large", ""), "ok:" + described("Uint8Array", bytes));
    if (way.read_here)
      EXPECT_GE(read_here, bytes.size());
    else
      EXPECT_LT(read_here, bytes.size());
  }
}

// What cannot be read is refused with the texts pages have always had, both
// ways, before the page process is involved: a FIFO and a device (answered
// at once, never waited on), a folder, a missing file, a path with a NUL.
TEST_F(PageFiles, SpecialFilesAndBadPathsAreRefusedWithTheSameTexts) {
  const std::string fifo = (m_folder / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << errno;
  const std::string folder = (m_folder / "folder").string();
  std::filesystem::create_directories(folder);
  const std::string missing = (m_folder / "no such folder" / "x.dcm").string();
  const std::string with_nul = write("plain", "DICM") + std::string(1, '\0') + ".dcm";
  const std::string not_supported = "Failed to read file: " + os_error_description(ENOTSUP);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"fifo", not_supported},
      {"/dev/zero", not_supported},
      {"folder", "Failed to read file: " + os_error_description(EISDIR)},
      {"missing", "File does not exist: " + missing},
      {"nul", "File does not exist: " + with_nul},
  };
  const std::vector<std::pair<std::string, std::string>> files = {{"fifo", fifo},
                                                                  {"/dev/zero", "/dev/zero"},
                                                                  {"folder", folder},
                                                                  {"missing", missing},
                                                                  {"nul", with_nul}};

  auto app = program_app(serving(page_with(files_script(files, kReadScript))));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(**app, 2 * files.size() + 1);
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got.value(name + " / invoke", ""), "err:" + text);
    EXPECT_EQ(got.value(name + " / readFile", ""), "err:" + text);
  }
}

// What page script can reach. Getters a page puts on Object.prototype are
// what fetch consults for the members its options and headers lack; they
// must never be handed the run key. The extension's hand-over is taken by
// the page API before the page runs. A frame of another origin (here one
// whose scheme and host match a page origin, so only the port tells it
// apart) gets neither the page API nor the extension's hand-over.
TEST_F(PageFiles, NoScriptOfThePageOrOtherFrameReachesTheRunKeyOrTheExtension) {
  const std::string path = write("plain", "\x01\x02\x03");
  httplib::Server server;
  server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_with("parent.postMessage(typeof window.__velmoraDelivery + ' ' + "
                              "typeof window.velmora, '*');"),
                    "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving_thread([&] { server.listen_after_bind(); });
  const std::string frame = fmt::format("http://127.0.0.1:{}/frame", port);

  auto app =
      program_app(serving(page_with(files_script(
                      {{"plain", path}}, "const FRAME = " + nlohmann::json(frame).dump() + R"(;
const leaks = [];
const holdsKey = (o) => {
  const has = (x) => x !== null && typeof x === "object" &&
    Object.keys(x).some((k) => /run-key/i.test(k));
  try { return has(o) || (o !== null && typeof o === "object" && has(o.headers)); }
  catch (e) { return false; }
};
const names = ["signal", "mode", "credentials", "referrer", "referrerPolicy", "integrity",
  "keepalive", "redirect", "priority", "duplex", "window", Symbol.iterator];
for (const name of names) {
  Object.defineProperty(Object.prototype, name, { configurable: true,
    get() { if (holdsKey(this)) leaks.push(String(name)); return undefined; } });
}
window.results.hidden = String("__velmoraDelivery" in window);
record("readFile", velmora.readFile(files[0][1]), asBytes);
record("invoke", velmora.invoke("read_local_dicom_file", { filePath: files[0][1] }), asArray)
  .then(() => { window.results.leaks = leaks.join(" "); });
window.addEventListener("message", (m) => { window.results.frame = String(m.data); });
const child = document.createElement("iframe");
child.src = FRAME;
document.body.appendChild(child);
)"))),
                  "http://127.0.0.1:1");
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const auto got = run_until_results(**app, 5);
  server.stop();
  serving_thread.join();

  EXPECT_EQ(got.value("leaks", "not recorded"), "");
  EXPECT_EQ(got.value("hidden", ""), "false");
  EXPECT_EQ(got.value("readFile", ""), "ok:" + described("Uint8Array", "\x01\x02\x03"));
  EXPECT_EQ(got.value("invoke", ""), "ok:" + described("Array", "\x01\x02\x03"));
  EXPECT_EQ(got.value("frame", ""), "undefined undefined");
}

// 10,000 reads, 8 in flight: the page process ends with about as many
// descriptors open as it had after the first few (each one it is sent is
// closed).
TEST_F(PageFiles, ThePageProcessKeepsNoDescriptorOfItsReads) {
  const std::string path = write("small", "\x01\x02\x03");
  auto app = program_app(serving(page_with(files_script({{"small", path}}, R"(
const many = async (count) => {
  let next = 0, exact = 0;
  const lane = async () => {
    while (next < count) {
      ++next;
      const bytes = await velmora.readFile(files[0][1]);
      if (bytes.length === 3 && bytes[0] === 1 && bytes[2] === 3) ++exact;
    }
  };
  await Promise.all(Array.from({ length: 8 }, lane));
  return exact;
};
many(16).then(() => { window.warm = true; });
window.go = () => many(10000).then(
  (exact) => { window.results.exact = String(exact); },
  (error) => { window.results.exact = "err:" + error; });
)"))));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  std::size_t before = 0, after = 0;
  std::string exact;
  const int code = run_guarded(
      **app,
      [&](App& a, const RunEvent& event) {
        if (event.kind != RunEventKind::Ready)
          return;
        poll_script(
            a, "main", "String(window.warm === true)",
            [](const std::string& r) { return r == "\"true\""; },
            [&](const std::string&) {
              before = page_process_descriptors();
              a.evaluate_script("main", "window.go(); 0", [](Result<std::string>) {});
              poll_script(
                  a, "main", "window.results.exact || ''",
                  [](const std::string& r) { return r != "\"\""; },
                  [&](const std::string& r) {
                    exact = r;
                    after = page_process_descriptors();
                    a.request_exit(0);
                  },
                  std::chrono::seconds(240));
            });
      },
      std::chrono::seconds(270));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exact, "\"10000\"");
  EXPECT_GT(before, 0u);
  // The engine's page process opens a descriptor of its own now and then
  // (shared memory for painting, say; one more was seen on a loaded
  // machine). A descriptor kept per read would be thousands.
  EXPECT_LE(after, before + 8);
}

}  // namespace
}  // namespace velmora::host
