// Records per second through the whole log path (facade, one format, stdout
// and the size-capped file with its rotations), and the cost of a record that
// the maximum level rejects.
//
// The log's standard output goes to /dev/null here so the figure measures the
// logger rather than a terminal; the results are printed on standard error.

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/dispatcher.h"
#include "logging/file_sink.h"
#include "logging/log.h"

namespace {

using namespace velmora::logging;

void BM_AcceptedRecordToBothSinks(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) {
    VLOG_INFO("app_lib", "Backend server spawned successfully with PID {}", ++n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptedRecordToBothSinks)->Threads(1)->Threads(4)->UseRealTime();

void BM_RejectedDebugRecord(benchmark::State& state) {
  const std::string costly(200, 'x');
  for (auto _ : state) {
    VLOG_DEBUG("app_lib", "never formatted: {} {}", costly, state.iterations());
  }
}
BENCHMARK(BM_RejectedDebugRecord);

}  // namespace

int main(int argc, char** argv) {
  std::string folder_template =
      (std::filesystem::temp_directory_path() / "velmora-log-bench-XXXXXX").string();
  if (mkdtemp(folder_template.data()) == nullptr) {
    std::cerr << "cannot create a scratch folder\n";
    return 1;
  }
  const std::filesystem::path folder = folder_template;
  auto file_sink = FileSink::create(folder, "Velmora.log");
  if (!file_sink.has_value()) {
    std::cerr << file_sink.error().message << "\n";
    return 1;
  }
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<StdoutSink>());
  sinks.push_back(std::move(*file_sink));
  if (!install(std::make_unique<Dispatcher>(Level::Info, std::move(sinks)), Level::Info))
    return 1;

  if (freopen("/dev/null", "w", stdout) == nullptr) {
    std::cerr << "cannot send standard output to /dev/null\n";
    return 1;
  }
  std::cerr << "Log standard output goes to /dev/null; the file sink writes to " << folder.string()
            << "/Velmora.log (capped at " << kMaxLogFileBytes << " bytes, rotating).\n"
            << "items_per_second of BM_AcceptedRecordToBothSinks = records per second written to "
               "both sinks; Time of BM_RejectedDebugRecord = nanoseconds per rejected DEBUG "
               "record.\n";

  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
