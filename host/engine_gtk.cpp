// app.cpp's window-system and engine calls on GTK + WebKitGTK.

#include <memory>
#include <thread>

#include "host/engine.h"

namespace velmora::host {

namespace detail {
extern std::atomic<std::thread::id> g_ui_thread;
}  // namespace detail

Result<void> open_display(const AppConfig& config) {
  // Comes before GTK starts, so that warnings from its initialisation already pass through the
  // program's writer.
  route_engine_log();
  // Names the window (WM_CLASS, Wayland app id) after the identifier, as the
  // desktop entry is, so a dock shows it under the installed program's icon.
  if (!config.identifier.empty())
    g_set_prgname(config.identifier.c_str());
  // Unlike gtk_init, the check variant returns FALSE instead of ending the process, so the caller
  // gets an error it can report.
  if (!gtk_init_check(nullptr, nullptr))
    return fail("failed to initialize GTK (no display?)");
  detail::g_ui_thread.store(std::this_thread::get_id());
  return {};
}

void run_loop(App::State& state, void (*on_ready)(App::State&)) {
  if (!state.loop)
    state.loop = g_main_loop_new(nullptr, FALSE);
  struct Ready {
    App::State* state;
    void (*run)(App::State&);
  };
  // High priority puts this ahead of default-priority sources once the loop runs. G_SOURCE_REMOVE
  // makes it run once, and the destroy notify then frees the Ready.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        const auto& ready = *static_cast<Ready*>(data);
        ready.run(*ready.state);
        return G_SOURCE_REMOVE;
      },
      new Ready{&state, on_ready}, [](gpointer data) { delete static_cast<Ready*>(data); });
  g_main_loop_run(state.loop);
}

void quit_loop(App::State& state) {
  if (state.loop)
    g_main_loop_quit(state.loop);
}

void destroy_quietly(NativeWindow& window) {
  // Must precede the destroy: handlers connected with this NativeWindow as their data would
  // otherwise still run on "destroy", as they do in destroy_window.
  g_signal_handlers_disconnect_by_data(window.window, &window);
  gtk_widget_destroy(window.window);
}

void destroy_window(NativeWindow& window) {
  gtk_widget_destroy(window.window);  // "destroy" unregisters it and may end the run
}

void set_window_shown(NativeWindow& window, bool shown) {
  if (shown)
    gtk_widget_show(window.window);
  else
    gtk_widget_hide(window.window);
}

void evaluate_in_page(NativeWindow& window, std::string script,
                      std::function<void(Result<std::string>)> done) {
  using Done = std::function<void(Result<std::string>)>;
  // A captureless lambda is needed for the C callback, so `done` travels as a heap copy in
  // user_data.
  webkit_web_view_evaluate_javascript(
      window.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        // Takes ownership of that copy, so both the error return and the normal end free it.
        std::unique_ptr<Done> callback(static_cast<Done*>(user_data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "evaluation failed";
          if (error)
            g_error_free(error);
          (*callback)(fail(std::move(message)));
          return;
        }
        // A result with no JSON form, such as `undefined`, gives a null pointer here and is
        // reported as "null", just like a real null.
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      new Done(std::move(done)));
}

void load_url(NativeWindow& window, std::string_view url) {
  // A string_view need not end in a NUL, hence the temporary string, which lives until the call
  // returns.
  webkit_web_view_load_uri(window.webview, std::string(url).c_str());
}

std::string page_url(const NativeWindow& window) {
  // Null until something has been loaded. The web view owns the text, so the caller gets a copy.
  const char* uri = webkit_web_view_get_uri(window.webview);
  return uri ? uri : "";
}

}  // namespace velmora::host
