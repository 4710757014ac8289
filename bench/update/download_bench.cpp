// Download plus verification of an update package from a loopback server:
// throughput and peak memory for 100 MB and 500 MB packages, beside the
// floors of `curl -o /dev/null` on the same URL and `minisign -V` on the
// same file, and the verification alone over a buffer in memory.
//
//   build/bench/update/download_bench [MB ...]     (default: 100 500)
//
// Each download runs in a fresh child process (this program with --client)
// so its peak resident memory (VmHWM) is the downloader's alone, not the
// server's copy of the package.

#include <stdio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/update/loopback_server.h"
#include "tests/update/minisign_tool.h"
#include "update/download.h"

namespace {

using namespace velmora::update;
using Clock = std::chrono::steady_clock;

// Decimal megabytes, the unit bench_size builds its packages in (1000 * 1000 bytes), so the MB/s
// figures agree with the size asked for.
constexpr double kMegabyte = 1e6;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process in bytes.
double peak_resident_bytes() {
  // Linux gives the peak on a line such as `VmHWM:   2048 kB`: stod gets the text after the
  // six-character label, skips the blanks and stops at the unit, and 2048 units of 1024 bytes make
  // 2097152.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stod(line.substr(6)) * 1024.0;
  }
  // Without such a line the peak is unknown and reported as 0.
  return 0;
}

// The whole file, byte for byte; a file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --client URL PUBKEY_FILE SIGNATURE_FILE: one download, then
// "seconds peak_bytes" on standard output.
int run_client(char** argv) {
  PendingUpdate update;
  update.current_version = "1.0.0";
  // Has to stay the version bench_size signs the package for.
  update.version = "1.2.0";
  update.download_url = Url::parse(argv[2]).value_or(Url{});
  update.settings.pubkey = read_text(argv[3]);
  update.signature = read_text(argv[4]);
  update.settings.dangerous_insecure_transport_protocol = true;
  std::size_t events = 0;
  const auto start = Clock::now();
  auto package = download_package(update, [&](const DownloadEvent&) { ++events; });
  // The clock stops before the result is looked at. The peak can be read later, since the
  // high-water mark does not fall when memory is freed.
  const double seconds = seconds_since(start);
  // On failure nothing goes to standard output, so run_child finds no numbers there and gets a
  // non-zero exit status as well.
  if (!package) {
    std::cerr << package.error().message << "\n";
    return 1;
  }
  fmt::print("{} {}\n", seconds, peak_resident_bytes());
  return 0;
}

// Runs `command` and answers its wall time, or a negative value on failure.
double timed(const std::string& command) {
  // The time includes starting the shell that std::system goes through and the program itself.
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0)
    return -1;
  return seconds_since(start);
}

// One child's figures. Negative seconds mark a failed run, which is the state until both numbers
// have been read.
struct ClientRun {
  double seconds = -1;
  double peak_bytes = 0;
};

// Starts this program again in client mode and reads its one line of output. The arguments stand
// in the order run_client takes them from argv[2] to argv[4].
ClientRun run_child(const std::string& self, const std::string& url, const std::string& pub,
                    const std::string& sig) {
  const std::string command = fmt::format("'{}' --client '{}' '{}' '{}'", self, url, pub, sig);
  ClientRun run;
  if (FILE* out = popen(command.c_str(), "r")) {
    // If only the first number arrives, seconds is already overwritten, so the failure mark is put
    // back.
    if (fscanf(out, "%lf %lf", &run.seconds, &run.peak_bytes) != 2)
      run.seconds = -1;
    // pclose waits for the child and answers its exit status: a child that printed its figures but
    // ended badly still counts as failed.
    if (pclose(out) != 0)
      run.seconds = -1;
  }
  return run;
}

// Smallest result of `runs` calls, the one least disturbed by other work on the machine. The start
// value gives way to the first real time and comes back unchanged when `runs` is 0.
template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

void bench_size(const std::string& self, std::size_t megabytes) {
  const std::size_t size = megabytes * 1000 * 1000;
  velmora::logging::testing::TempDir dir;
  velmora::update::testing::MinisignTool tool(dir.path());
  const std::string pubkey = tool.make_key("bench");

  std::string package(size, '\0');
  // Seeded with the size, so the same size gives the same bytes each time.
  std::mt19937_64 random(megabytes);
  // The size is a multiple of 1,000,000 and so of 8: the words fill the package exactly,
  // 12,500,000 of them for 100 MB.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(package.data() + i, &word, 8);
  }
  const std::string signature = tool.sign("bench", package, "version:1.2.0");
  // Nothing here writes these three files; the minisign run below relies on the tool having left
  // them in the directory.
  const std::string package_file = (dir.path() / "package-1").string();
  const std::string minisig_file = package_file + ".minisig";
  const std::string pub_file = (dir.path() / "bench.pub").string();
  // The child is a separate process, so the key and the signature reach it as files.
  velmora::logging::testing::write_file(dir.path() / "pub.b64", pubkey);
  velmora::logging::testing::write_file(dir.path() / "sig.b64", signature);

  // Declared after the package, which its handler reads by reference, so the server is destroyed
  // first.
  velmora::update::testing::LoopbackServer server(
      [&](const httplib::Request& request, httplib::Response& response) {
        auto provide = [&](std::size_t offset, httplib::DataSink& sink) {
          // At most 1 MiB a call: 100 MB goes out as 95 full pieces and a last one of 385,280
          // bytes.
          const std::size_t length = std::min<std::size_t>(1 << 20, size - offset);
          sink.write(package.data() + offset, length);
          // A chunked reply has no length to tell httplib where it ends, so the last piece has to
          // say so.
          if (request.path == "/chunked" && offset + length == size)
            sink.done();
          return true;
        };
        if (request.path == "/chunked") {
          response.set_chunked_content_provider("application/octet-stream", provide);
        } else {
          // Captures `provide` by value, because httplib asks for the content after the handler
          // has returned and its locals are gone.
          response.set_content_provider(
              size, "application/octet-stream",
              [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return provide(offset, sink);
              });
        }
      });
  const std::string url = server.url("http", "/package");
  constexpr int kRuns = 3;

  const double curl = best_of(kRuns, [&] { return timed("curl -s -o /dev/null '" + url + "'"); });
  const double minisign = best_of(kRuns, [&] {
    return timed(fmt::format("minisign -V -q -p '{}' -m '{}' -x '{}'", pub_file, package_file,
                             minisig_file));
  });
  // Time keeps the best run but memory the worst, so one run with a high peak is enough to miss
  // the memory target.
  ClientRun ours{1e300, 0};
  for (int i = 0; i < kRuns; ++i) {
    const ClientRun run =
        run_child(self, url, (dir.path() / "pub.b64").string(), (dir.path() / "sig.b64").string());
    if (run.seconds < 0) {
      std::cerr << "the download failed\n";
      return;
    }
    if (run.seconds < ours.seconds)
      ours.seconds = run.seconds;
    ours.peak_bytes = std::max(ours.peak_bytes, run.peak_bytes);
  }
  // A single run, shown for comparison and held to no target.
  const ClientRun chunked =
      run_child(self, server.url("http", "/chunked"), (dir.path() / "pub.b64").string(),
                (dir.path() / "sig.b64").string());
  // Checks the buffer already in this process, so neither network nor disk is in the time.
  const VerifyRules rules{pubkey, signature, "1.2.0", false};
  const double verify = best_of(kRuns, [&] {
    const auto start = Clock::now();
    if (!verify_package(rules, package).has_value())
      return -1.0;
    return seconds_since(start);
  });

  // The machine's own hashing speed: what verification can reach here.
  const double blake2b = best_of(kRuns, [&] {
    std::array<unsigned char, 64> digest{};
    const auto start = Clock::now();
    // A 64-byte digest without a key makes this plain BLAKE2b-512.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       nullptr, 0);
    return seconds_since(start);
  });

  const double mb = static_cast<double>(size) / kMegabyte;
  // Fetching and then verifying as two separate steps: 0.10 s and 0.20 s give 0.30 s, and a target
  // of 0.39 s.
  const double floor = curl + minisign;
  // The package once, a tenth more, and a fixed 20 MB: 130 MB for a 100 MB package, 570 MB for 500
  // MB.
  const double memory_target = 1.1 * static_cast<double>(size) + 20 * kMegabyte;
  fmt::print("\n{} MB package (best of {})\n", megabytes, kRuns);
  fmt::print("  curl -o /dev/null          {:8.3f} s  {:8.1f} MB/s\n", curl, mb / curl);
  fmt::print("  minisign -V                {:8.3f} s  {:8.1f} MB/s\n", minisign, mb / minisign);
  fmt::print(
      "  download + verification    {:8.3f} s  {:8.1f} MB/s  = {:.2f} x (curl + minisign)"
      "  target <= 1.30 x  {}\n",
      ours.seconds, mb / ours.seconds, ours.seconds / floor,
      ours.seconds <= 1.3 * floor ? "met" : "MISSED");
  fmt::print("  verification alone         {:8.3f} s  {:8.1f} MB/s  target >= 500 MB/s  {}\n",
             verify, mb / verify, mb / verify >= 500 ? "met" : "MISSED");
  fmt::print(
      "  BLAKE2b-512 alone           {:8.3f} s  {:8.1f} MB/s  (libsodium: this machine's "
      "ceiling)\n",
      blake2b, mb / blake2b);
  fmt::print(
      "  peak memory                {:8.1f} MB  = {:.2f} x package  target <= {:.1f} MB  {}\n",
      ours.peak_bytes / kMegabyte, ours.peak_bytes / static_cast<double>(size),
      memory_target / kMegabyte, ours.peak_bytes <= memory_target ? "met" : "MISSED");
  fmt::print("  without Content-Length     {:8.3f} s  peak {:8.1f} MB (no reservation possible)\n",
             chunked.seconds, chunked.peak_bytes / kMegabyte);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the sizes are read, since stoul would throw on `--client`.
  if (argc == 5 && std::string(argv[1]) == "--client")
    return run_client(argv);
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty())
    sizes = {100, 500};
  // argv[0] is what run_child starts as the client.
  for (const std::size_t megabytes : sizes) bench_size(argv[0], megabytes);
  return 0;
}
