// Files arriving in the page, timed in the program's start page from the call
// to the value, beside the bare engine fetching the same bytes from a
// loopback HTTP server in the same page and the same run:
//
//   a large file as a Uint8Array: velmora.readFile  vs  fetch + arrayBuffer
//   the same file as an Array:    velmora.invoke("read_local_dicom_file")
//                                 vs  fetch + arrayBuffer + the same Array
//   the JSON path the bridge took before it carried bytes: the file's bytes as
//   JSON text (written once, here) fetched and JSON.parse'd
//   a series of small files, several calls in flight, as Uint8Arrays:
//                                 velmora.readFile  vs  fetch + arrayBuffer
//
// and, in the same run, the floor: this process opening the same files,
// reading them into fresh memory and touching every page.
//
// Targets: the Uint8Array (every page touched) within 2 x the floor and at
// least 10 x faster than the bare engine's fetch; the Array within 1.2 x the
// bare engine making one from a Uint8Array in hand, and at least 2.5 x faster
// than the JSON path; the series within 3 x the floor. The resident memory of
// the program's processes (this one, the engine's network and web processes)
// is sampled throughout: its peak is printed for each series, and its rise
// during one large read must stay within the file's size + 10 MB.
//
// usage (needs $DISPLAY, a free port 3780 and about 3 GB of memory):
//   flock /tmp/velmora-port-3780.lock xvfb-run -a
//     build/bench/bridge/velmora_file_arrival_bench [megabytes=50] [rounds=3]
//       [series-files=300] [series-kilobytes=512] [in-flight=4]

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bridge/page_run.h"

namespace {

using velmora::bench::listed;
using velmora::bench::median;

namespace fs = std::filesystem;

// Each round runs every way once, in turn, so a slow patch of the shared
// machine hits them all; the first round is a warm-up and is not counted.
constexpr const char* kScript = R"(
const settle = () => new Promise((done) => setTimeout(done, 300));
const fits = (value, length, first, last) =>
  value.length === length && value[0] === first && value[length - 1] === last;
const bytesOk = (u) => u instanceof Uint8Array && fits(u, bigLength, bigFirst, bigLast);
// The value in hand means every page of it read once, as a viewer would.
const touched = (u) => {
  let sum = 0;
  for (let i = 0; i < u.length; i += 4096) sum += u[i];
  window.touchSum = sum;
  return u;
};
let inHand = null;
const arrayOk = (a) => Array.isArray(a) && fits(a, bigLength, bigFirst, bigLast);
const fetchBytes = async (url) =>
  new Uint8Array(await (await fetch(url, { cache: "no-store" })).arrayBuffer());
const ways = {
  bytesBridge: [async () => touched(await velmora.readFile(bigPath)), bytesOk],
  bytesHttp: [async () => touched(await fetchBytes(baseUrl + "/big.bin")), bytesOk],
  arrayBridge: [() => velmora.invoke("read_local_dicom_file", { filePath: bigPath }), arrayOk],
  arrayInHand: [async () => Array.prototype.slice.call(inHand), arrayOk],
  arrayHttp: [async () => Array.prototype.slice.call(await fetchBytes(baseUrl + "/big.bin")), arrayOk],
  jsonHttp: [async () => JSON.parse(await (await fetch(baseUrl + "/big.json", { cache: "no-store" })).text()), arrayOk],
};
const series = async (read) => {
  let next = 0;
  const start = Date.now(), t = performance.now();
  const lane = async () => {
    while (next < seriesFirst.length) {
      const i = next++;
      const u = await read(i);
      if (!(u instanceof Uint8Array) || !fits(u, seriesLength, seriesFirst[i], seriesLast[i]))
        throw new Error("series file " + i + " arrived wrong");
    }
  };
  await Promise.all(Array.from({ length: inFlight }, lane));
  return { ms: performance.now() - t, start, end: Date.now() };
};
(async () => {
  const big = {};
  for (const name in ways) big[name] = [];
  inHand = await fetchBytes(baseUrl + "/big.bin");
  for (let round = 0; round <= rounds; ++round) {
    for (const [name, [run, ok]] of Object.entries(ways)) {
      await settle();
      const start = Date.now(), t = performance.now();
      const value = await run().catch((error) => { throw name + ": " + error; });
      const ms = performance.now() - t;
      const end = Date.now();
      if (!ok(value)) throw new Error(name + " arrived wrong");
      // Held while the memory is sampled.
      await settle();
      if (round > 0) big[name].push({ ms, start, end });
    }
  }
  const seriesBridge = [], seriesHttp = [];
  for (let round = 0; round <= rounds; ++round) {
    const b = await series((i) => velmora.readFile(seriesFolder + "/" + i + ".dcm"))
      .catch((error) => { throw "series through the bridge: " + error; });
    await settle();
    const h = await series((i) => fetchBytes(baseUrl + "/series/" + i))
      .catch((error) => { throw "series through the bare engine: " + error; });
    await settle();
    if (round > 0) { seriesBridge.push(b); seriesHttp.push(h); }
  }
  window.benchResult = JSON.stringify({ big, seriesBridge, seriesHttp });
})().catch((error) => { window.benchResult = JSON.stringify({ error: String(error) }); });
)";

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// The bytes as the JSON array the bridge used to send, straight to a file.
void write_json_array(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  chunk.reserve(1 << 20);
  chunk += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0)
      chunk += ',';
    char digits[4];
    const auto end = std::to_chars(digits, digits + 4, static_cast<unsigned char>(bytes[i])).ptr;
    chunk.append(digits, end);
    if (chunk.size() > (1 << 20) - 8) {
      out.write(chunk.data(), static_cast<long>(chunk.size()));
      chunk.clear();
    }
  }
  chunk += ']';
  out.write(chunk.data(), static_cast<long>(chunk.size()));
}

// Keeps the touching of every page from being optimised away.
volatile unsigned g_touched = 0;

// The floor: this process opening `path`, reading it into memory and
// touching every page of it, in milliseconds. The memory comes from the
// allocator, which gives small files the same pages again once the first
// has been freed; with `fresh_pages` it is pages mapped for this read alone,
// as each of the page's arrays is.
double read_here_ms(const fs::path& path, bool fresh_pages = false) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
  std::unique_ptr<char[]> allocated;
  char* memory = nullptr;
  if (fresh_pages) {
    void* mapped =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      ::close(fd);
      return -1;
    }
    memory = static_cast<char*>(mapped);
  } else {
    allocated.reset(new char[size]);
    memory = allocated.get();
  }
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd, memory + filled, size - filled, static_cast<off_t>(filled));
    if (got <= 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  unsigned sum = 0;
  for (std::size_t i = 0; i < filled; i += 4096) sum += static_cast<unsigned char>(memory[i]);
  g_touched = sum;
  if (fresh_pages)
    ::munmap(memory, size);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Serves a file from the disk, read for each request as a server would: the
// server holds a file only while it sends it.
void serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& path,
                const char* type) {
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  res.set_header("Cache-Control", "no-store");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    res.status = 404;
    return;
  }
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<long>(bytes.size()));
  res.set_content(std::move(bytes), type);
}

// The resident memory of this process and its descendants (the engine's
// network and web processes), sampled every 20 ms with the wall-clock time
// the page's Date.now() also reads.
class MemorySampler {
 public:
  struct Sample {
    std::int64_t at_ms;
    std::map<std::string, std::int64_t> kilobytes;  // by process name
    std::int64_t total() const {
      std::int64_t sum = 0;
      for (const auto& [name, kb] : kilobytes) sum += kb;
      return sum;
    }
  };

  MemorySampler()
      : m_thread([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Sample sample = take();
            {
              std::lock_guard lock(m_mutex);
              m_samples.push_back(std::move(sample));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}

  // The sample with the largest total between two of the page's times.
  Sample peak(std::int64_t from_ms, std::int64_t to_ms) {
    std::lock_guard lock(m_mutex);
    Sample best{0, {}};
    for (const auto& sample : m_samples) {
      if (sample.at_ms >= from_ms && sample.at_ms <= to_ms && sample.total() > best.total())
        best = sample;
    }
    return best;
  }

 private:
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // A process may end while it is read: its files then read as empty.
  static std::string read_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
  }

  static Sample take() {
    Sample sample{now_ms(), {}};
    std::map<int, int> parents;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
          continue;
        const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
          continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
          parents[pid] = parent;
      }
      ::closedir(proc);
    }
    const int self = static_cast<int>(::getpid());
    for (const auto& [pid, parent] : parents) {
      int up = pid;
      while (up > 1 && up != self) up = parents.contains(up) ? parents[up] : 0;
      if (up != self)
        continue;
      std::string name = read_text(fmt::format("/proc/{}/comm", pid));
      while (!name.empty() && name.back() == '\n') name.pop_back();
      const std::string status = read_text(fmt::format("/proc/{}/status", pid));
      const auto at = status.find("VmRSS:");
      if (at == std::string::npos)
        continue;
      sample.kilobytes[pid == self ? "program" : name] += std::atoll(status.c_str() + at + 6);
    }
    return sample;
  }

  std::mutex m_mutex;
  std::vector<Sample> m_samples;
  std::jthread m_thread;
};

std::vector<double> numbers(const nlohmann::json& list) {
  std::vector<double> values;
  for (const auto& v : list)
    values.push_back(v.is_object() ? v.at("ms").get<double>() : v.get<double>());
  return values;
}

void print_way(const char* label, const std::vector<double>& values) {
  std::printf("  %-46s %8.0f   [%s]\n", label, median(values), listed(values).c_str());
}

void print_target(const char* what, double ratio, double limit, bool at_most) {
  const bool met = at_most ? ratio <= limit : ratio >= limit;
  std::printf("target: %s %s %.1f: %s (%.3f)\n", what, at_most ? "within" : "at least", limit,
              met ? "met" : "MISSED", ratio);
}

// How far the program's memory rose above what it held just before each of
// `rounds` began, at most: the cost of one read, in MB.
double memory_rise_mb(MemorySampler& memory, const nlohmann::json& rounds) {
  std::int64_t rise = 0;
  for (const auto& round : rounds) {
    const auto start = round.at("start").get<std::int64_t>();
    const auto end = round.at("end").get<std::int64_t>();
    const auto idle = memory.peak(start - 250, start);
    // The value stays held through the settling after it arrived.
    const auto busy = memory.peak(start, end + 250);
    rise = std::max(rise, busy.total() - idle.total());
  }
  return static_cast<double>(rise) / 1024.0;
}

// The peak over the counted rounds of one series, with its parts.
std::string peak_memory(MemorySampler& memory, const nlohmann::json& rounds) {
  MemorySampler::Sample best{0, {}};
  for (const auto& round : rounds) {
    auto sample =
        memory.peak(round.at("start").get<std::int64_t>(), round.at("end").get<std::int64_t>());
    if (sample.total() > best.total())
      best = std::move(sample);
  }
  std::string parts;
  for (const auto& [name, kb] : best.kilobytes)
    parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", name, kb / 1024);
  return fmt::format("{} MB ({})", best.total() / 1024, parts);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int series_files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
  const std::size_t series_kb = argc > 4 ? std::max(1, std::atoi(argv[4])) : 512;
  const int in_flight = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "velmora_file_arrival_bench needs $DISPLAY (run it under xvfb-run)\n");
    return 2;
  }

  const fs::path folder = fs::temp_directory_path() /
                          fmt::format("velmora-file-arrival-{}", static_cast<long>(getpid()));
  fs::create_directories(folder / "series");
  std::size_t big_length = 0;
  unsigned big_first = 0, big_last = 0;
  {
    const std::string bytes = random_bytes(megabytes * 1024 * 1024, 20240611);
    big_length = bytes.size();
    big_first = static_cast<unsigned char>(bytes.front());
    big_last = static_cast<unsigned char>(bytes.back());
    write_file(folder / "big.dcm", bytes);
    write_json_array(folder / "big.json", bytes);
  }
  nlohmann::json series_first = nlohmann::json::array(), series_last = nlohmann::json::array();
  for (int i = 0; i < series_files; ++i) {
    const std::string bytes = random_bytes(series_kb * 1024, static_cast<std::uint32_t>(i + 1));
    series_first.push_back(static_cast<unsigned char>(bytes.front()));
    series_last.push_back(static_cast<unsigned char>(bytes.back()));
    write_file(folder / "series" / fmt::format("{}.dcm", i), bytes);
  }

  httplib::Server loopback;
  loopback.Get("/big.bin", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(req, res, folder / "big.dcm", "application/octet-stream");
  });
  loopback.Get("/big.json", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(req, res, folder / "big.json", "application/json");
  });
  loopback.Get(R"(/series/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(req, res, folder / "series" / (req.matches[1].str() + ".dcm"),
               "application/octet-stream");
  });
  loopback.new_task_queue = [] { return new httplib::ThreadPool(8); };
  const int port = loopback.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { loopback.listen_after_bind(); });

  const auto js = [](const auto& value) { return nlohmann::json(value).dump(); };
  const std::string script =
      fmt::format(
          "const bigPath = {};\nconst baseUrl = {};\nconst rounds = {};\n"
          "const bigLength = {};\nconst bigFirst = {};\nconst bigLast = {};\n"
          "const seriesFolder = {};\nconst seriesLength = {};\nconst inFlight = {};\n"
          "const seriesFirst = {};\nconst seriesLast = {};\n",
          js((folder / "big.dcm").string()), js(fmt::format("http://127.0.0.1:{}", port)), rounds,
          big_length, big_first, big_last, js((folder / "series").string()), series_kb * 1024,
          in_flight, series_first.dump(), series_last.dump()) +
      kScript;

  std::printf(
      "%zu MB file, %d rounds after a warm-up; series of %d files of %zu KB, %d calls in "
      "flight\n%s; load average before: %s\n",
      megabytes, rounds, series_files, series_kb, in_flight,
      velmora::bench::rendering_mode().c_str(), velmora::bench::load_average().c_str());
  std::fflush(stdout);
  MemorySampler memory;
  auto result = velmora::bench::run_in_start_page(script, std::chrono::seconds(1800));
  const std::string load_after = velmora::bench::load_average();
  loopback.stop();
  serving.join();
  if (!result.has_value()) {
    fs::remove_all(folder);
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  // The floors, in the same run: this process reading the same files.
  std::vector<double> big_here, series_here, series_fresh_here;
  const auto read_series_ms = [&](bool fresh_pages) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < series_files; ++i)
      (void)read_here_ms(folder / "series" / fmt::format("{}.dcm", i), fresh_pages);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (int round = 0; round <= rounds; ++round) {
    const double big_ms = read_here_ms(folder / "big.dcm");
    const double series_ms = read_series_ms(false);
    const double series_fresh_ms = read_series_ms(true);
    if (round > 0) {
      big_here.push_back(big_ms);
      series_here.push_back(series_ms);
      series_fresh_here.push_back(series_fresh_ms);
    }
  }
  fs::remove_all(folder);
  const nlohmann::json& figures = *result;
  const nlohmann::json& big = figures.at("big");
  const auto bytes_bridge = numbers(big.at("bytesBridge"));
  const auto bytes_http = numbers(big.at("bytesHttp"));
  const auto array_bridge = numbers(big.at("arrayBridge"));
  const auto array_http = numbers(big.at("arrayHttp"));
  const auto array_in_hand = numbers(big.at("arrayInHand"));
  const auto json_http = numbers(big.at("jsonHttp"));
  const auto series_bridge = numbers(figures.at("seriesBridge"));
  const auto series_http = numbers(figures.at("seriesHttp"));

  std::printf("medians of %d rounds, call to value, ms [each round]:\n", rounds);
  std::printf(" %zu MB as a Uint8Array\n", megabytes);
  print_way("velmora.readFile, every page touched", bytes_bridge);
  print_way("bare engine: fetch + arrayBuffer, touched", bytes_http);
  print_way("floor: this process reads it, touched", big_here);
  std::printf(" %zu MB as an Array of numbers\n", megabytes);
  print_way("velmora.invoke(\"read_local_dicom_file\")", array_bridge);
  print_way("bare engine: fetch + arrayBuffer + Array", array_http);
  print_way("bare engine: Array of a Uint8Array in hand", array_in_hand);
  print_way("JSON path: fetch the array's text + JSON.parse", json_http);
  std::printf(" %d files of %zu KB, %d in flight, as Uint8Arrays\n", series_files, series_kb,
              in_flight);
  print_way("velmora.readFile", series_bridge);
  print_way("bare engine: fetch + arrayBuffer", series_http);
  print_way("floor: this process reads them in turn", series_here);
  print_way("  the same, each into fresh pages", series_fresh_here);
  std::printf("peak resident memory of the program's processes, MB:\n");
  std::printf("  during the series through the bridge      %s\n",
              peak_memory(memory, figures.at("seriesBridge")).c_str());
  std::printf("  during the series through the bare engine %s\n",
              peak_memory(memory, figures.at("seriesHttp")).c_str());
  const double rise = memory_rise_mb(memory, big.at("bytesBridge"));
  std::printf("  rise over the moment before, during one velmora.readFile  %.0f MB (file %zu MB)\n",
              rise, megabytes);
  print_target("Uint8Array, bridge / floor", median(bytes_bridge) / median(big_here), 2.0, true);
  print_target("Uint8Array, bare engine / bridge", median(bytes_http) / median(bytes_bridge), 10.0,
               false);
  print_target("Array, bridge / Array of bytes in hand",
               median(array_bridge) / median(array_in_hand), 1.2, true);
  print_target("Array, JSON path / bridge", median(json_http) / median(array_bridge), 2.5, false);
  print_target("series, bridge / floor", median(series_bridge) / median(series_here), 3.0, true);
  std::printf("  (series, bridge / floor into fresh pages: %.2f)\n",
              median(series_bridge) / median(series_fresh_here));
  print_target("memory rise / (file + 10 MB)", rise / static_cast<double>(megabytes + 10), 1.0,
               true);
  std::printf("load average after: %s\n", load_after.c_str());
  return 0;
}
