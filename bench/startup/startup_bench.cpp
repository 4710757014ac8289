// Start-up cost of the program against the floor: a minimal WebKitGTK
// program of the bench's own (velmora_minimal_webview: one window, one web
// view, one load). MiniBrowser, the engine's own browser, is kept beside them
// for reference; it carries a browser interface of its own and bounds nothing.
//
// Serves a backend on 127.0.0.1:3780 itself (health + a workstation page that
// reports its load event), then alternates runs, each with fresh data
// folders. Per run: time from spawning the process to the page's load event
// (for the program also to the start page's first health poll, the first
// thing its script does, which is what is held against the minimal
// program's load event), and the resident memory of the UI, network and web
// processes once the page has loaded. Prints medians, ratios against their
// targets and the load average, per rendering mode the engine has without a
// GPU (compositing off first, the mode scripts/run.sh uses without a display).
//
// usage (needs $DISPLAY and a window manager; run under the port lock):
//   flock /tmp/velmora-port-3780.lock xvfb-run -a startup_bench [runs]
//       [--compositing off|on|both] [--no-minibrowser]
//       [--program PATH] [--minimal PATH] [--minibrowser PATH]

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

#include "tests/integration/fixed_port.h"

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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

using Figures = std::map<std::string, std::vector<double>>;

void add_run(Figures& figures, const std::string& who, const Run& run) {
  figures[who + "_load_s"].push_back(run.to_load_s);
  figures[who + "_ui_mb"].push_back(static_cast<double>(run.ui_kb) / 1024);
  figures[who + "_network_mb"].push_back(static_cast<double>(run.network_kb) / 1024);
  figures[who + "_web_mb"].push_back(static_cast<double>(run.web_kb) / 1024);
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

void print_figures(const char* mode, Figures& figures, const std::string& load_before) {
  std::printf("\n%s\n  load average before: %s, after: %s\n", mode, load_before.c_str(),
              load_average().c_str());
  for (const auto& [name, values] : figures) {
    std::printf("  %-30s %8.3f  (n=%zu, min %.3f, max %.3f)\n", name.c_str(), median(values),
                values.size(), *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  }
  const double floor_load = median(figures["minimal_load_s"]);
  if (floor_load > 0 && !figures["program_start_page_s"].empty()) {
    const double ratio = median(figures["program_start_page_s"]) / floor_load;
    std::printf(
        "  program's first start-page poll / minimal program's load event: %.3f "
        "(target <= 1.05: %s)\n",
        ratio, verdict(ratio <= 1.05));
    const double paired = median(figures["round_first_poll_over_minimal_load"]);
    std::printf(
        "    the same as the median of each round's own ratio: %.3f (%s); of the minima: %.3f\n",
        paired, verdict(paired <= 1.05),
        *std::min_element(figures["program_start_page_s"].begin(),
                          figures["program_start_page_s"].end()) /
            *std::min_element(figures["minimal_load_s"].begin(), figures["minimal_load_s"].end()));
    const double extra = median(figures["program_ui_mb"]) - median(figures["minimal_ui_mb"]);
    std::printf("  UI memory, program - minimal program: %+.1f MB (target <= +10 MB: %s)\n", extra,
                verdict(extra <= 10));
    std::printf("  workstation page's load, program / minimal program's load: %.3f\n",
                median(figures["program_load_s"]) / floor_load);
  }
  const double engine_load = median(figures["minibrowser_load_s"]);
  if (engine_load > 0) {
    std::printf("  for reference, MiniBrowser / minimal program, load: %.3f, UI memory %+.1f MB\n",
                engine_load / floor_load,
                median(figures["minibrowser_ui_mb"]) - median(figures["minimal_ui_mb"]));
    // The same start page in MiniBrowser: the page's own polling, animation
    // and 350 ms hand-over cost both the same.
    std::printf(
        "  workstation page's load, program / MiniBrowser through the same start page: %.3f\n",
        median(figures["program_load_s"]) / median(figures["minibrowser_via_start_page_load_s"]));
  }
}

struct Options {
  int runs = 9;
  std::string program = VELMORA_PROGRAM;
  std::string minimal = VELMORA_MINIMAL_WEBVIEW;
  std::string minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  bool with_minibrowser = true;
  bool compositing_off = true;
  bool compositing_on = true;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-minibrowser") {
      options.with_minibrowser = false;
    } else if (arg == "--compositing" && has_value) {
      const std::string which = argv[++i];
      if (which != "off" && which != "on" && which != "both")
        return std::nullopt;
      options.compositing_off = which != "on";
      options.compositing_on = which != "off";
    } else if (arg == "--program" && has_value) {
      options.program = argv[++i];
    } else if (arg == "--minimal" && has_value) {
      options.minimal = argv[++i];
    } else if (arg == "--minibrowser" && has_value) {
      options.minibrowser = argv[++i];
    } else if (!arg.empty() && std::all_of(arg.begin(), arg.end(), ::isdigit)) {
      options.runs = std::max(1, std::atoi(arg.c_str()));
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: startup_bench [runs] [--compositing off|on|both] [--no-minibrowser] "
                 "[--program PATH] [--minimal PATH] [--minibrowser PATH]\n");
    return 2;
  }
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
  velmora::testing::allow_rebinding(server);
  if (!server.bind_to_port("127.0.0.1", 3780)) {
    std::fprintf(stderr, "port 3780 is busy\n");
    return 2;
  }
  std::thread serving([&] { server.listen_after_bind(); });

  const fs::path scratch =
      fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  // Without a GPU the engine composites through llvmpipe, where every frame
  // of the start page's animations is drawn in software; the run script
  // turns compositing off when it has no display.
  struct Mode {
    const char* name;
    std::vector<std::string> env;
    bool wanted;
  };
  const Mode modes[] = {
      {"compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1)",
       {"WEBKIT_DISABLE_COMPOSITING_MODE=1"},
       options->compositing_off},
      {"accelerated compositing (llvmpipe)", {}, options->compositing_on},
  };
  // The address the start page hands over to, so every run resolves it alike.
  const std::string workstation = "http://localhost:3780/desktop";
  std::printf(
      "runs: %d per mode, medians; every window has the area of the program's maximised one\n",
      options->runs);
  for (const Mode& mode : modes) {
    if (!mode.wanted)
      continue;
    const std::string load_before = load_average();
    Figures figures;
    for (int i = 0; i < options->runs; ++i) {
      double first_poll = 0;
      if (auto r = run_once({options->program}, mode.env, marks, scratch / "program")) {
        first_poll = r->to_start_page_s;
        figures["program_start_page_s"].push_back(r->to_start_page_s);
        add_run(figures, "program", *r);
      }
      if (auto r =
              run_once({options->minimal, workstation}, mode.env, marks, scratch / "minimal")) {
        add_run(figures, "minimal", *r);
        // Taken seconds apart, the two runs of one round share the machine's
        // load more closely than the medians of all rounds do.
        if (first_poll > 0)
          figures["round_first_poll_over_minimal_load"].push_back(first_poll / r->to_load_s);
      }
      if (options->with_minibrowser) {
        if (auto r = run_once({options->minibrowser, "--full-screen", workstation}, mode.env, marks,
                              scratch / "minibrowser")) {
          add_run(figures, "minibrowser", *r);
        }
        if (auto r =
                run_once({options->minibrowser, "--full-screen", "http://localhost:3780/start"},
                         mode.env, marks, scratch / "minibrowser")) {
          figures["minibrowser_via_start_page_load_s"].push_back(r->to_load_s);
        }
      }
      std::fprintf(stderr, "%s: run %d/%d done (load %s)\n", mode.name, i + 1, options->runs,
                   load_average().c_str());
    }
    print_figures(mode.name, figures, load_before);
    std::fflush(stdout);
  }
  server.stop();
  serving.join();
  fs::remove_all(scratch);
  return 0;
}
