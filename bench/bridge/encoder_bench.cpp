// Throughput and peak memory of the byte-array encoder that writes a file's
// bytes as the page's JSON array, beside nlohmann-json's dump of the same
// bytes, and of the whole `read_local_dicom_file` command (read + encode).
//
// Memory is counted by replacing the global allocator (glibc's
// malloc_usable_size gives each block's size): the figure is the
// peak of live heap bytes during the measured call, which is what the
// process would have to find on top of what it already holds. Target: at
// least 1 GB/s of input, and a peak within file + reply text + 10 %.
//
//   build/bench/bridge/velmora_encoder_bench [max-megabytes]   (default 500)

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/byte_array_json.h"
#include "bridge/own_commands.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_allocation(std::size_t size) {
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

// Live heap bytes at the start of a measurement, so the peak is its growth.
std::size_t start_peak() {
  g_peak.store(g_live.load());
  return g_live.load();
}

}  // namespace

// The replaced allocator counts each block by the size malloc gave it.
// Defining the global operators is what makes GCC see new paired with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr)
    throw std::bad_alloc();
  note_allocation(malloc_usable_size(block));
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr)
    return;
  g_live.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMb = 1e6;

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

struct Figures {
  double seconds;
  std::size_t peak;
  std::size_t output;
};

// Best of `runs`, so other work on the machine counts as little as possible.
template <class Fn>
Figures measure(int runs, Fn fn) {
  Figures best{1e300, 0, 0};
  for (int i = 0; i < runs; ++i) {
    const std::size_t base = start_peak();
    const auto start = Clock::now();
    const std::size_t output = fn();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = Figures{std::min(best.seconds, seconds), g_peak.load() - base, output};
  }
  return best;
}

void print(const char* what, std::size_t input, const Figures& f, bool against_target) {
  const double rate = static_cast<double>(input) / kMb / f.seconds;
  fmt::print(
      "  {:<34} {:>9.0f} MB/s {:>9.1f} ms  peak {:>7.1f} MB  ({:.2f} x input){}\n", what, rate,
      f.seconds * 1e3, static_cast<double>(f.peak) / kMb,
      static_cast<double>(f.peak) / static_cast<double>(input),
      against_target ? (rate >= 1000 ? "  [>= 1000 MB/s: met]" : "  [>= 1000 MB/s: MISSED]") : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t max_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const auto dir = std::filesystem::temp_directory_path() / "velmora-encoder-bench";
  std::filesystem::create_directories(dir);
  velmora::host::Command read_command;
  for (auto& command : velmora::bridge::own_commands()) {
    if (command.name == "read_local_dicom_file")
      read_command = std::move(command);
  }
  fmt::print("byte-array JSON encoder (uniform random bytes, best of runs)\n");
  for (const std::size_t mb : {1u, 50u, 500u}) {
    if (mb > max_mb)
      continue;
    const std::size_t size = mb * 1000 * 1000;
    const int runs = mb >= 500 ? 2 : mb >= 50 ? 3 : 20;
    const std::string bytes = random_bytes(size);
    fmt::print("{} MB input\n", mb);

    const Figures ours =
        measure(runs, [&] { return velmora::bridge::byte_array_json(bytes).size(); });
    print("encoder, new reply text", size, ours, true);
    // The same into text whose pages are already mapped: the encoder's own
    // speed, without the kernel's cost of handing out fresh memory.
    std::string warm = velmora::bridge::byte_array_json(bytes);
    const Figures encode_only = measure(runs, [&] {
      velmora::bridge::write_byte_array_json(bytes, warm);
      return warm.size();
    });
    print("encoder, reused reply text", size, encode_only, true);

    // The whole command: the file read into memory, then encoded; the reply
    // text is still held when the peak is read.
    const auto file = dir / "input.bin";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    const nlohmann::json args = {{"filePath", file.string()}};
    const Figures command = measure(runs, [&] {
      const auto reply = read_command.run({}, args);
      return reply.has_value() ? reply->text.size() : 0;
    });
    print("read_local_dicom_file (read+encode)", size, command, false);
    const double budget = (static_cast<double>(size) + static_cast<double>(command.output)) * 1.1;
    fmt::print("  {:<34} peak {:.1f} MB of budget file + reply + 10 % = {:.1f} MB  [{}]\n", "",
               static_cast<double>(command.peak) / kMb, budget / kMb,
               static_cast<double>(command.peak) <= budget ? "met" : "MISSED");
    std::filesystem::remove(file);

    // nlohmann holds 16 bytes per number before it writes a character: 500 MB
    // of input would need about 8 GB for the value and 2 GB for the text.
    if (mb <= 50) {
      const Figures theirs = measure(mb >= 50 ? 1 : 5, [&] {
        nlohmann::json array = nlohmann::json::array();
        array.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
        for (const char c : bytes) array.push_back(static_cast<unsigned char>(c));
        return array.dump().size();
      });
      print("nlohmann::json array + dump", size, theirs, false);
    } else {
      fmt::print("  nlohmann::json array + dump        not run: needs about {:.0f} GB\n",
                 static_cast<double>(size) * 20 / 1e9);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
