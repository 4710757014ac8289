// The test's script: options for the run, then steps taken in order on the
// UI thread. A step that waits (for a document, an answer, a navigation)
// holds the next until it is done.
//
//   {"options": {"environment_result": "0x80070005", "environments_that_work": 1,
//                "old_runtime": true, "hold_clearing": true, "shared_buffers_fail": true},
//    "steps": [
//      {"do": "wait_document", "uri": "http://velmora.localhost/", "count": 1},
//      {"do": "navigate", "uri": "http://127.0.0.1:3780/"},      // as the page would
//      {"do": "finish_clearing"},
//      {"do": "request", "label": "specs", "uri": "...", "method": "POST",
//       "headers": {"Velmora-Call": "1"}, "key": true, "origin": "http://velmora.localhost",
//       "body": "{}", "source": "document" | "shared_worker" | "service_worker",
//       "fail_deferral": false, "fail_uri": false, "failed_responses": 0,
//       "wait": true, "rid_from": "check"},
//      {"do": "process_failed", "kind": "browser" | "render"},
//      {"do": "new_window", "uri": "https://example.org/", "user_initiated": true},
//      {"do": "drop", "files": ["C:\\a.dcm"], "x": 10, "y": 20},
//      {"do": "frame", "name": "viewer", "uri": "http://velmora.localhost/v.html"},
//      {"do": "frame_gone", "name": "viewer"},
//      {"do": "wait", "ms": 100},
//      {"do": "close"}]}
//
// "key": true sends the run key the program wrote into its page API
// script; "origin" defaults to the current document's origin, null sends none.
// "wait": false lets the next step go on while the request waits for its
// answer (a channel's fetch). "rid_from" names an earlier answered request
// whose JSON answer's "rid" takes the place of "@rid@" in the body.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "webview.h"

namespace velmora::standin {
namespace {

Options g_options;
json g_steps = json::array();
std::size_t g_next = 0;
bool g_busy = false;

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos)
    return "null";
  const auto path = url.find('/', scheme + 3);
  return url.substr(0, path);
}

void step_done() {
  g_busy = false;
  script_poke();
}

COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source_kind(const std::string& name) {
  if (name == "shared_worker")
    return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER;
  if (name == "service_worker")
    return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;
  return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
}

RequestSpec request_of(const json& step, WebView& webview) {
  RequestSpec planned;
  planned.label = step.value("label", "");
  planned.uri = step.value("uri", "");
  planned.method = step.value("method", "POST");
  planned.body = step.value("body", "");
  if (step.contains("rid_from")) {
    const auto answered = answer_bodies().find(step.value("rid_from", ""));
    const json answer =
        answered == answer_bodies().end() ? json() : json::parse(answered->second, nullptr, false);
    const auto at = planned.body.find("@rid@");
    if (!answer.is_object() || !answer.contains("rid") || at == std::string::npos)
      fault("the script's request `" + planned.label + "` found no rid to take");
    else
      planned.body.replace(at, 5, answer["rid"].dump());
  }
  planned.source = source_kind(step.value("source", "document"));
  planned.fail_deferral = step.value("fail_deferral", false);
  planned.fail_uri = step.value("fail_uri", false);
  planned.failed_responses = step.value("failed_responses", 0);
  if (!step.contains("origin"))
    planned.headers.push_back(Header{"Origin", origin_of(webview.source())});
  else if (step["origin"].is_string())
    planned.headers.push_back(Header{"Origin", step["origin"].get<std::string>()});
  if (step.value("key", false)) {
    if (auto key = webview.run_key())
      planned.headers.push_back(Header{"Velmora-Run-Key", *key});
    else
      fault("the script asked for the run key, but no page API script carries one");
  }
  if (step.contains("headers")) {
    for (const auto& [name, value] : step["headers"].items())
      planned.headers.push_back(Header{name, value.get<std::string>()});
  }
  return planned;
}

// Whether a waiting step may go on.
bool ready(const json& step) {
  if (step.value("do", "") != "wait_document")
    return true;
  const std::string prefix = step.value("uri", "");
  const std::size_t wanted = step.value("count", 1u);
  std::size_t seen = 0;
  for (const std::string& uri : documents()) seen += uri.rfind(prefix, 0) == 0 ? 1 : 0;
  return seen >= wanted;
}

void run(const json& step) {
  const std::string what = step.value("do", "");
  journal({{"event", "step"}, {"do", what}, {"label", step.value("label", "")}});
  WebView* webview = current_webview();
  if (what == "wait_document")
    return;
  if (what == "finish_clearing") {
    finish_clearing();
    return;
  }
  if (what == "wait") {
    g_busy = true;
    post_after(step.value("ms", 100u), step_done);
    return;
  }
  if (what == "process_failed" && step.value("kind", "") == "browser") {
    browser_exited();
    return;
  }
  if (webview == nullptr) {
    fault("the script's step `" + what + "` found no web view");
    return;
  }
  if (what == "navigate") {
    g_busy = true;
    webview->navigate(step.value("uri", ""), false, step_done);
  } else if (what == "request") {
    const bool waits = step.value("wait", true);
    g_busy = waits;
    std::function<void()> done = step_done;
    if (!waits)
      done = [] {};
    webview->request(request_of(step, *webview), std::move(done));
  } else if (what == "process_failed") {
    webview->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  } else if (what == "new_window") {
    webview->new_window(step.value("uri", ""), step.value("user_initiated", true));
  } else if (what == "drop") {
    webview->drop(step.value("files", std::vector<std::string>{}), step.value("x", 0.0),
                  step.value("y", 0.0));
  } else if (what == "frame") {
    g_busy = true;
    webview->show_frame(step.value("name", ""), step.value("uri", ""), step_done);
  } else if (what == "frame_gone") {
    webview->remove_frame(step.value("name", ""));
  } else if (what == "close") {
    PostMessageW(webview->parent(), WM_CLOSE, 0, 0);
  } else {
    fault("the script has an unknown step `" + what + "`");
  }
}

void advance() {
  while (!g_busy && g_next < g_steps.size()) {
    const json& step = g_steps[g_next];
    if (!ready(step))
      return;
    ++g_next;
    run(step);
  }
}

}  // namespace

const Options& options() {
  return g_options;
}

void load_script() {
  static bool loaded = false;
  if (std::exchange(loaded, true))
    return;
  const char* path = std::getenv("VELMORA_STANDIN_SCRIPT");
  if (path == nullptr)
    return;
  std::ifstream in(path, std::ios::binary);
  const json script = json::parse(in, nullptr, false);
  if (!script.is_object()) {
    fault(std::string("the script ") + path + " is not a JSON object");
    return;
  }
  const json settings = script.value("options", json::object());
  g_options.environment_result = static_cast<HRESULT>(
      std::stoul(settings.value("environment_result", std::string("0")), nullptr, 16));
  g_options.environments_that_work = settings.value("environments_that_work", -1);
  g_options.old_runtime = settings.value("old_runtime", false);
  g_options.hold_clearing = settings.value("hold_clearing", false);
  g_options.shared_buffers_fail = settings.value("shared_buffers_fail", false);
  g_steps = script.value("steps", json::array());
}

void script_poke() {
  post(advance);
}

}  // namespace velmora::standin
