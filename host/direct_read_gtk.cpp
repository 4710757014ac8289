// Page file reads delivered straight into the page's memory on WebKitGTK.
// The UI process has run the permission check and opened and checked the
// file; here its descriptor goes to the calling page's web process in a user
// message, where the program's extension (host/web_process/) reads it into a
// Uint8Array of the calling frame. Whatever the page process does not take
// is read here and answered through the request path, as before.

#include <gio/gunixfdlist.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/asset_origin.h"
#include "host/direct_read.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace velmora::host {
namespace {

constexpr const char* kExtensionFile = "libvelmora-web-process.so";
constexpr const char* kFileMessage = "velmora-file";

std::filesystem::path extension_folder(const App::State& state) {
  if (state.web_process_folder)
    return *state.web_process_folder;
  auto self = platform::executable_path();
  return self.has_value() ? self->parent_path() / "web-process" : std::filesystem::path();
}

struct Delivery {
  App::State* state;
  ReplyFile file;
  std::function<void(CommandReply)> done;
};

void on_delivery_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(user_data));
  GError* error = nullptr;
  WebKitUserMessage* answer =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (answer == nullptr) {
    // No extension in that page process, or the process went away.
    log_direct_read_fallback(fmt::format("the page process did not take a file: {}",
                                         error ? error->message : "no answer"));
    g_clear_error(&error);
    answer_with_bytes(*delivery->state, std::move(delivery->file), std::move(delivery->done));
    return;
  }
  const std::string outcome = webkit_user_message_get_name(answer);
  GVariant* params = webkit_user_message_get_parameters(answer);
  std::string text = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(params, nullptr)
                         : "";
  g_object_unref(answer);
  if (outcome == "delivered") {
    delivery->done(CommandReply(std::move(delivery->file)));
  } else if (outcome == "failed") {
    delivery->done(std::unexpected("Failed to read file: " + text));
  } else {
    // Nobody in the page waited for it (its frame has gone or navigated).
    delivery->done(std::unexpected(std::string("Failed to read file: the page no longer waits")));
  }
}

}  // namespace

bool can_deliver_files(const App::State& state, const NativeWindow&) {
  if (!state.web_process_extension)
    log_direct_read_fallback(state.web_process_missing);
  return state.web_process_extension;
}

void load_web_process_extension(App::State& state) {
  const std::filesystem::path folder = extension_folder(state);
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_regular_file(folder / kExtensionFile, error)) {
    state.web_process_missing = fmt::format("the page-process extension is not in {}",
                                            folder.empty() ? "<unknown>" : folder.string());
    return;
  }
  std::vector<const char*> origins{kAssetOrigin.data()};
  for (const std::string& origin : state.page_guard.page_origins) origins.push_back(origin.c_str());
  webkit_web_context_set_web_extensions_directory(state.context.get(), folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      state.context.get(), g_variant_new_strv(origins.data(), static_cast<gssize>(origins.size())));
  state.web_process_extension = true;
}

// The extension in the calling page's process knows the calling frame: every
// delivery goes to the page.
void deliver_file(App::State& state, NativeWindow& window, DeliverTo, std::string call_id,
                  std::string origin, ReplyFile file, std::function<void(CommandReply)> done) {
  GError* error = nullptr;
  GUnixFDList* fds = g_unix_fd_list_new();
  if (g_unix_fd_list_append(fds, file.file->native(), &error) < 0) {
    // Out of descriptors, say: the bytes take the request path.
    log_direct_read_fallback(error->message);
    g_clear_error(&error);
    g_object_unref(fds);
    answer_with_bytes(state, std::move(file), std::move(done));
    return;
  }
  GVariant* params = g_variant_new("(sst)", call_id.c_str(), origin.c_str(),
                                   static_cast<guint64>(file.file->size()));
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(kFileMessage, params, fds);
  g_object_unref(fds);
  auto* delivery = new Delivery{&state, std::move(file), std::move(done)};
  webkit_web_view_send_message_to_page(window.webview, message, nullptr, on_delivery_reply,
                                       delivery);
}

}  // namespace velmora::host
