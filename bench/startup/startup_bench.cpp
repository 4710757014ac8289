// Start-up cost of the program against the bare engine (MiniBrowser).
//
// Serves a backend on 127.0.0.1:3780 itself (health + a workstation page that
// reports its load event), then alternates runs of the program and of
// MiniBrowser loading the same workstation page, each with fresh data folders.
// Per run: time from spawning the process to the page's load event (and, for
// the program, to the start page's first health poll, the first thing its
// script does), and the resident memory of the UI, network and web processes
// once the page has loaded. The engine also goes through the start page
// itself (served over http), so the shell's own share can be told from the
// page's. Prints medians and ratios, for each of the two rendering modes the
// engine has without a GPU.
//
// usage (needs $DISPLAY; run under the port lock):
//   flock /tmp/velmora-port-3780.lock xvfb-run -a startup_bench [runs] [program] [minibrowser]

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Workstation</title></head>
<body><h1>Worklist</h1>
<script>
  addEventListener("load", () => fetch("/loaded", { method: "POST" }));
</script></body></html>)";

struct Marks {
  std::atomic<long long> first_health_ns{0};
  std::atomic<long long> loaded_ns{0};
};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// RSS in kB of a process from /proc.
long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return 0;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Processes whose parent is `parent` (WebKit's auxiliary processes).
std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

struct Run {
  double to_start_page_s = 0;  // program only
  double to_load_s = 0;
  long ui_kb = 0, network_kb = 0, web_kb = 0;
};

std::optional<Run> run_once(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env, Marks& marks,
                            const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_CACHE_HOME=") &&
        !entry.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) {
      env_strings.push_back(entry);
    }
  }
  env_strings.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
  env_strings.push_back("XDG_CACHE_HOME=" + (scratch / "cache").string());
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args, envp;
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  marks.first_health_ns = 0;
  marks.loaded_ns = 0;
  pid_t pid = 0;
  const long long start = now_ns();
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    return std::nullopt;
  }

  std::optional<Run> run;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (marks.loaded_ns == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (marks.loaded_ns != 0) {
    run = Run{};
    run->to_load_s = static_cast<double>(marks.loaded_ns - start) / 1e9;
    if (marks.first_health_ns != 0) {
      run->to_start_page_s = static_cast<double>(marks.first_health_ns - start) / 1e9;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the page settle
    run->ui_kb = rss_kb(pid);
    for (pid_t child : children(pid)) {
      const std::string name = comm(child);
      if (name.find("Network") != std::string::npos)
        run->network_kb += rss_kb(child);
      if (name.find("WebProces")  // comm is cut at 15 characters
          != std::string::npos)
        run->web_kb += rss_kb(child);
    }
  }
  // End it and wait until WebKit's helpers are gone, so runs do not overlap.
  const std::vector<pid_t> helpers = children(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  for (pid_t helper : helpers) {
    for (int i = 0; i < 100 && ::kill(helper, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return run;
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_figures(const char* mode, std::map<std::string, std::vector<double>>& figures) {
  std::printf("\n%s\n", mode);
  for (const auto& [name, values] : figures) {
    std::printf("  %-30s %8.3f  (n=%zu)\n", name.c_str(), median(values), values.size());
  }
  const double engine_load = median(figures["engine_load_s"]);
  const double engine_ui = median(figures["engine_ui_mb"]);
  if (engine_load <= 0)
    return;
  std::printf("  time to workstation load, program / engine: %.3f (target <= 1.05)\n",
              median(figures["program_load_s"]) / engine_load);
  // The start page waits 350 ms after its first good poll before it hands
  // over (its own design, not the shell's cost); shown for comparison.
  std::printf("    without the start page's 350 ms hand-over pause: %.3f\n",
              (median(figures["program_load_s"]) - 0.35) / engine_load);
  // The same start page in the bare engine: what is left is the shell's own
  // cost (the page's polling, animations and pause cost both the same).
  std::printf("  time to workstation load, program / engine through the same start page: %.3f\n",
              median(figures["program_load_s"]) / median(figures["engine_via_start_page_load_s"]));
  std::printf("  time to start page, program / engine's load: %.3f\n",
              median(figures["program_start_page_s"]) / engine_load);
  std::printf("  UI memory, program - engine: %+.1f MB (target <= +10 MB)\n",
              median(figures["program_ui_mb"]) - engine_ui);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string program = argc > 2 ? argv[2] : VELMORA_PROGRAM;
  const std::string minibrowser =
      argc > 3 ? argv[3] : "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench needs $DISPLAY (run it under xvfb-run)\n");
    return 2;
  }

  Marks marks;
  httplib::Server server;
  server.Get("/api/health", [&](const httplib::Request& req, httplib::Response& res) {
    long long expected = 0;
    marks.first_health_ns.compare_exchange_strong(expected, now_ns());
    res.set_header("Access-Control-Allow-Origin",
                   req.get_header_value("Origin").empty() ? "*" : req.get_header_value("Origin"));
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Get("/desktop", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  // The start page itself, for the engine to go through the same hand-over.
  std::string start_page;
  {
    std::ifstream in(VELMORA_START_PAGE, std::ios::binary);
    start_page.assign(std::istreambuf_iterator<char>(in), {});
  }
  server.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(start_page, "text/html; charset=utf-8");
  });
  server.Post("/loaded", [&](const httplib::Request&, httplib::Response& res) {
    long long expected = 0;
    marks.loaded_ns.compare_exchange_strong(expected, now_ns());
    res.status = 204;
  });
  // httplib's default sets only SO_REUSEPORT, whose TIME_WAIT sockets would
  // keep node backends (SO_REUSEADDR only) off port 3780 for a minute.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.bind_to_port("127.0.0.1", 3780)) {
    std::fprintf(stderr, "port 3780 is busy\n");
    return 2;
  }
  std::thread serving([&] { server.listen_after_bind(); });

  const fs::path scratch =
      fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  // Without a GPU the engine composites through llvmpipe, where every frame
  // of the start page's animations is drawn in software; the run script
  // turns compositing off when it has no display. Both modes are measured.
  struct Mode {
    const char* name;
    std::vector<std::string> env;
  };
  const Mode modes[] = {
      {"accelerated compositing (llvmpipe)", {}},
      {"compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1)",
       {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}},
  };
  std::printf(
      "runs: %d per mode, medians; the engine's window is full-screen, the same area as "
      "the program's maximised one\n",
      runs);
  for (const Mode& mode : modes) {
    std::map<std::string, std::vector<double>> figures;
    for (int i = 0; i < runs; ++i) {
      if (auto r = run_once({program}, mode.env, marks, scratch / "program")) {
        figures["program_start_page_s"].push_back(r->to_start_page_s);
        figures["program_load_s"].push_back(r->to_load_s);
        figures["program_ui_mb"].push_back(static_cast<double>(r->ui_kb) / 1024);
        figures["program_network_mb"].push_back(static_cast<double>(r->network_kb) / 1024);
        figures["program_web_mb"].push_back(static_cast<double>(r->web_kb) / 1024);
      }
      if (auto r = run_once({minibrowser, "--full-screen", "http://localhost:3780/desktop"},
                            mode.env, marks, scratch / "minibrowser")) {
        figures["engine_load_s"].push_back(r->to_load_s);
        figures["engine_ui_mb"].push_back(static_cast<double>(r->ui_kb) / 1024);
        figures["engine_network_mb"].push_back(static_cast<double>(r->network_kb) / 1024);
        figures["engine_web_mb"].push_back(static_cast<double>(r->web_kb) / 1024);
      }
      if (auto r = run_once({minibrowser, "--full-screen", "http://localhost:3780/start"}, mode.env,
                            marks, scratch / "minibrowser")) {
        figures["engine_via_start_page_load_s"].push_back(r->to_load_s);
      }
      std::fprintf(stderr, "%s: run %d/%d done\n", mode.name, i + 1, runs);
    }
    print_figures(mode.name, figures);
  }
  server.stop();
  serving.join();
  fs::remove_all(scratch);
  return 0;
}
