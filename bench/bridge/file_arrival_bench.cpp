// A file arriving in the page as an array: `read_local_dicom_file` through
// the bridge, timed in the program's start page from the call to the parsed
// array, beside the bare engine fetching the same JSON text (encoded once,
// beforehand) from a loopback HTTP server and parsing it in the same page.
// Target: the bridge within 1.2 x the bare engine. The native encoding time
// is printed too, since the bridge pays it on every call and the server
// does not.
//
// usage (needs $DISPLAY, a free port 3780 and about 3 GB of memory):
//   flock /tmp/velmora-port-3780.lock xvfb-run -a
//     build/bench/bridge/velmora_file_arrival_bench [megabytes=50] [rounds=5]

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bridge/page_run.h"
#include "bridge/byte_array_json.h"

namespace {

namespace fs = std::filesystem;

// Rounds alternate the two ways so a slow patch of the shared machine hits
// both; the first round of each is a warm-up and is not counted.
constexpr const char* kScript = R"(
const settle = () => new Promise((done) => setTimeout(done, 300));
const check = (array) => {
  if (!Array.isArray(array) || array.length !== expectedLength || array[0] !== expectedFirst)
    throw new Error("wrong array: length " + (array && array.length));
};
const viaBridge = async () => {
  const t = performance.now();
  const array = await velmora.invoke("read_local_dicom_file", { filePath });
  const total = performance.now() - t;
  check(array);
  return { total };
};
const viaHttp = async () => {
  const t = performance.now();
  const response = await fetch(httpUrl, { cache: "no-store" });
  const text = await response.text();
  const fetched = performance.now() - t;
  const array = JSON.parse(text);
  const total = performance.now() - t;
  check(array);
  return { total, fetched };
};
(async () => {
  const bridge = [], http = [];
  for (let round = 0; round <= rounds; ++round) {
    const b = await viaBridge();
    await settle();
    const h = await viaHttp();
    await settle();
    if (round > 0) { bridge.push(b); http.push(h); }
  }
  window.benchResult = JSON.stringify({ bridge, http });
})().catch((error) => { window.benchResult = JSON.stringify({ error: String(error) }); });
)";

// The upper median; the rounds are few and odd by default.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::vector<double> field(const nlohmann::json& rounds, const char* name) {
  std::vector<double> values;
  for (const auto& round : rounds) values.push_back(round.at(name).get<double>());
  return values;
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += fmt::format("{}{:.0f}", text.empty() ? "" : " ", v);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "velmora_file_arrival_bench needs $DISPLAY (run it under xvfb-run)\n");
    return 2;
  }

  std::string bytes(megabytes * 1024 * 1024, '\0');
  std::mt19937 random(20240611);
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  const fs::path file = fs::temp_directory_path() /
                        fmt::format("velmora-file-arrival-{}.dcm", static_cast<long>(getpid()));
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));

  const auto encode_start = std::chrono::steady_clock::now();
  const std::string text = velmora::bridge::byte_array_json(bytes);
  const double encode_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - encode_start)
          .count();

  httplib::Server loopback;
  loopback.Get("/file.json", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Cache-Control", "no-store");
    // Streamed from the one encoded text, never copied per request.
    res.set_content_provider(text.size(), "application/json",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(text.data() + offset,
                                          std::min<std::size_t>(length, 1 << 20));
                               return true;
                             });
  });
  const int port = loopback.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { loopback.listen_after_bind(); });

  const std::string script =
      fmt::format(
          "const filePath = {};\nconst httpUrl = {};\nconst rounds = {};\n"
          "const expectedLength = {};\nconst expectedFirst = {};\n",
          nlohmann::json(file.string()).dump(),
          nlohmann::json(fmt::format("http://127.0.0.1:{}/file.json", port)).dump(), rounds,
          bytes.size(), static_cast<unsigned char>(bytes[0])) +
      kScript;

  std::printf("%zu MB file (%zu bytes of JSON text); %s; load average before: %s\n", megabytes,
              text.size(), velmora::bench::rendering_mode().c_str(),
              velmora::bench::load_average().c_str());
  auto result = velmora::bench::run_in_start_page(script, std::chrono::seconds(600));
  const std::string load_after = velmora::bench::load_average();
  loopback.stop();
  serving.join();
  fs::remove(file);
  if (!result.has_value()) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  const nlohmann::json& figures = *result;
  const auto bridge = field(figures.at("bridge"), "total");
  const auto http = field(figures.at("http"), "total");
  const auto http_fetched = field(figures.at("http"), "fetched");
  std::printf("medians of %d rounds, call to parsed array, ms:\n", rounds);
  std::printf("  bridge (read_local_dicom_file)      %8.0f   [%s]\n", median(bridge),
              listed(bridge).c_str());
  std::printf("  loopback HTTP fetch + JSON.parse     %8.0f   [%s]\n", median(http),
              listed(http).c_str());
  std::printf("    of which fetch and text()        %8.0f\n", median(http_fetched));
  std::printf("  native encoding of the array text   %8.0f   (once, in this process)\n", encode_ms);
  const double ratio = median(bridge) / median(http);
  std::printf("target: bridge / bare engine within 1.2: %s (%.3f)\n",
              ratio <= 1.2 ? "met" : "MISSED", ratio);
  std::printf("load average after: %s\n", load_after.c_str());
  return 0;
}
