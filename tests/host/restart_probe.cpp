// Helper program for the restart test. First run (the mark file does not
// exist): creates the mark and asks the App for a restart. Second run (started
// by the App): appends its arguments to the mark and exits 0.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/app.h"

int main(int argc, char** argv) {
  const char* mark = std::getenv("VELMORA_RESTART_MARK");
  if (!mark)
    return 2;
  if (std::ifstream(mark).good()) {
    std::ofstream out(mark, std::ios::app);
    out << "second:";
    for (int i = 1; i < argc; ++i) out << "[" << argv[i] << "]";
    out << "\n";
    return 0;
  }
  std::ofstream(mark) << "first\n";

  std::vector<std::string> args(argv + 1, argv + argc);
  velmora::host::AppConfig config;  // no windows: only the run loop matters here
  config.identifier = "com.velmora.restart-probe";
  config.windows.clear();
  auto app = velmora::host::AppBuilder{}
                 .setup([](velmora::host::App& a) -> velmora::Result<void> {
                   a.request_restart();
                   return {};
                 })
                 .arguments(args)
                 .build(std::move(config));
  if (!app.has_value()) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 3;
  }
  // A restart ends this instance with 0 whatever else happened.
  return (*app)->run([](velmora::host::App&, const velmora::host::RunEvent&) {});
}
