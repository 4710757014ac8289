// The program's own code inside the web engine's page process (WebKitGTK).
// It does one thing: put the bytes of a file the UI process has opened and
// checked for a page's read straight into that page's memory, a Uint8Array
// the engine allocates, with no trip through the request path.
//
// Its surface, kept as small as the job allows:
// - In frames of the program's own origins only (the list comes with the
//   initialisation data), it defines window.__velmoraDelivery, which the
//   page API takes and deletes at document start, before the page's own
//   scripts run: __velmoraDelivery(id, settle) waits for the bytes of call
//   `id` (settle(bytes) or settle(null, text)); (id, null) stops waiting.
// - It reads only descriptors the UI process sends in a "velmora-file"
//   message for a call id a frame of the call's origin waits for, and closes
//   every descriptor it receives, taken or not.
// Frames of other origins get nothing; a call whose frame has gone or
// navigated, or that nobody waits for, is answered "unclaimed" and its bytes
// are never read.

#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kDeliveryName = "__velmoraDelivery";
constexpr const char* kFileMessage = "velmora-file";
// More waiting calls than any page makes; a page that registers beyond it is
// served through the request path instead.
constexpr std::size_t kMostWaiting = 4096;

std::vector<std::string> g_own_origins;

// "scheme://host[:port]" of an address; empty when it has no authority.
std::string origin_of(std::string_view uri) {
  const std::size_t start = uri.find("://");
  if (start == std::string_view::npos)
    return {};
  const std::size_t end = uri.find_first_of("/?#", start + 3);
  return std::string(uri.substr(0, end));
}

struct Waiting {
  guint64 page_id = 0;
  guint64 frame_id = 0;
  std::string origin;
  JSCContext* context = nullptr;  // owned
  JSCValue* settle = nullptr;     // owned
};

std::map<std::string, Waiting, std::less<>> g_waiting;

void release(Waiting& waiting) {
  g_clear_object(&waiting.settle);
  g_clear_object(&waiting.context);
}

template <class Match>
void forget_if(Match match) {
  for (auto it = g_waiting.begin(); it != g_waiting.end();) {
    if (match(it->second)) {
      release(it->second);
      it = g_waiting.erase(it);
    } else {
      ++it;
    }
  }
}

struct FrameTag {
  guint64 page_id;
  guint64 frame_id;
  std::string origin;
};

// __velmoraDelivery(id, settle). True when the call now waits (or, with a
// null settle, no longer does).
gboolean on_delivery(JSCValue* id, JSCValue* settle, gpointer user_data) {
  const auto& tag = *static_cast<const FrameTag*>(user_data);
  if (!jsc_value_is_string(id))
    return FALSE;
  char* text = jsc_value_to_string(id);
  std::string key(text);
  g_free(text);
  const auto found = g_waiting.find(key);
  if (jsc_value_is_null(settle)) {
    if (found != g_waiting.end() && found->second.frame_id == tag.frame_id) {
      release(found->second);
      g_waiting.erase(found);
    }
    return TRUE;
  }
  if (!jsc_value_is_function(settle) || found != g_waiting.end() ||
      g_waiting.size() >= kMostWaiting)
    return FALSE;
  Waiting waiting{tag.page_id, tag.frame_id, tag.origin,
                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(settle))),
                  JSC_VALUE(g_object_ref(settle))};
  g_waiting.emplace(std::move(key), std::move(waiting));
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  const guint64 frame_id = webkit_frame_get_id(frame);
  // The frame's previous document is gone: nothing waits for it any more.
  forget_if([frame_id](const Waiting& waiting) { return waiting.frame_id == frame_id; });
  const char* uri = webkit_frame_get_uri(frame);
  std::string origin = origin_of(uri ? uri : "");
  if (std::ranges::find(g_own_origins, origin) == g_own_origins.end())
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* tag = new FrameTag{webkit_web_page_get_id(page), frame_id, std::move(origin)};
  JSCValue* delivery = jsc_value_new_function(
      context, kDeliveryName, G_CALLBACK(on_delivery), tag,
      [](gpointer owned) { delete static_cast<FrameTag*>(owned); }, G_TYPE_BOOLEAN, 2,
      JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, kDeliveryName, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        delivery);
  g_object_unref(global);
  g_object_unref(delivery);
  g_object_unref(context);
}

void reply(WebKitUserMessage* message, const char* outcome, const std::string& text = {}) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(
                   outcome, text.empty() ? nullptr : g_variant_new_string(text.c_str())));
}

// Reads `size` bytes of `fd` from its start into `into`; the count read
// (less at an early end) or -1 with errno. pread leaves the descriptor's
// position alone: the UI process reads from it when it must answer itself.
gssize read_from_start(int fd, guint8* into, gsize size) {
  gsize filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd, into + filled, size - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    filled += static_cast<gsize>(got);
  }
  return static_cast<gssize>(filled);
}

// The bytes of `fd` into a new Uint8Array of the waiting frame, handed to
// its settle function. Replies what became of it.
void deliver(WebKitUserMessage* message, Waiting& waiting, int fd, guint64 size) {
  JSCContext* context = waiting.context;
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  if (JSCException* thrown = jsc_context_get_exception(context); thrown || array == nullptr) {
    jsc_context_clear_exception(context);
    g_clear_object(&array);
    reply(message, "failed", "the page has no room for the file's bytes");
    return;
  }
  gsize length = 0;
  auto* data = static_cast<guint8*>(jsc_value_typed_array_get_data(array, &length));
  const gssize got = read_from_start(fd, data, length);
  if (got < 0) {
    const int code = errno;
    g_object_unref(array);
    reply(message, "failed",
          std::string(g_strerror(code)) + " (os error " + std::to_string(code) + ")");
    return;
  }
  if (static_cast<gsize>(got) < length) {
    // The file shrank after it was opened: the bytes it still has.
    JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
    JSCValue* shorter = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0,
                                                              static_cast<gssize>(got));
    g_object_unref(buffer);
    g_object_unref(array);
    array = shorter;
  }
  JSCValue* settled = jsc_value_function_call(waiting.settle, JSC_TYPE_VALUE, array, G_TYPE_NONE);
  g_clear_object(&settled);
  jsc_context_clear_exception(context);
  g_object_unref(array);
  reply(message, "delivered");
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kFileMessage) != 0)
    return FALSE;
  // Every descriptor that came is ours to close, whatever becomes of it.
  std::vector<int> fds;
  if (GUnixFDList* list = webkit_user_message_get_fd_list(message)) {
    gint count = 0;
    gint* stolen = g_unix_fd_list_steal_fds(list, &count);
    fds.assign(stolen, stolen + count);
    g_free(stolen);
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  if (fds.size() != 1 || params == nullptr ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(sst)"))) {
    reply(message, "failed", "the file reached the page malformed");
  } else {
    const char* id = nullptr;
    const char* origin = nullptr;
    guint64 size = 0;
    g_variant_get(params, "(&s&st)", &id, &origin, &size);
    const auto found = g_waiting.find(std::string_view(id));
    // Only the call's own page and a frame of the call's own origin.
    if (found == g_waiting.end() || found->second.page_id != webkit_web_page_get_id(page) ||
        found->second.origin != origin) {
      reply(message, "unclaimed");
    } else {
      Waiting waiting = std::move(found->second);
      g_waiting.erase(found);
      deliver(message, waiting, fds.front(), size);
      release(waiting);
    }
  }
  for (const int fd : fds) ::close(fd);
  return TRUE;
}

void on_page_gone(gpointer page_id, GObject*) {
  const auto id = static_cast<guint64>(GPOINTER_TO_SIZE(page_id));
  forget_if([id](const Waiting& waiting) { return waiting.page_id == id; });
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_object_weak_ref(G_OBJECT(page), on_page_gone,
                    GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  // The program's own origins, as the page API's list ("as").
  auto* data = const_cast<GVariant*>(user_data);
  if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** origins = g_variant_get_strv(data, &count);
    g_own_origins.assign(origins, origins + count);
    g_free(origins);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
