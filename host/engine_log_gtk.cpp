// GLib's log writer for the whole process: warnings and errors of GLib, GTK
// and WebKitGTK reach the program's log (both sinks, the program's line
// format) under their log domain as target, e.g. "Gtk", "GLib-GObject".
// Their debug and info chatter keeps going to GLib's own writer, which shows
// it on stderr only when G_MESSAGES_DEBUG asks for it.

#include <glib.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/app_state.h"
#include "logging/log.h"

namespace velmora::host {

namespace {

// A message without a domain, from code that did not set G_LOG_DOMAIN.
constexpr std::string_view kNoDomain = "g_log";

std::optional<logging::Level> level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
    return logging::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0)
    return logging::Level::Warn;
  // g_message is shown by default, unlike g_info and g_debug.
  if ((flags & G_LOG_LEVEL_MESSAGE) != 0)
    return logging::Level::Info;
  return std::nullopt;
}

std::string_view text_of(const GLogField& field) {
  const char* text = static_cast<const char*>(field.value);
  if (text == nullptr)
    return {};
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_engine_record(GLogLevelFlags flags, const GLogField* fields,
                                     gsize field_count, gpointer user_data) {
  const std::optional<logging::Level> level = level_of(flags);
  // Until the program's log is installed, nothing is lost: GLib writes it.
  if (!level.has_value() || !logging::enabled(logging::Level::Error))
    return g_log_writer_default(flags, fields, field_count, user_data);

  logging::Record record;
  record.level = *level;
  record.target = kNoDomain;
  for (gsize i = 0; i < field_count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "MESSAGE") {
      record.message = text_of(fields[i]);
    } else if (key == "GLIB_DOMAIN") {
      if (const std::string_view domain = text_of(fields[i]); !domain.empty())
        record.target = domain;
    } else if (key == "CODE_FILE") {
      record.file = text_of(fields[i]);
    } else if (key == "CODE_LINE") {
      const std::string_view text = text_of(fields[i]);
      std::uint32_t line = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), line).ec == std::errc())
        record.line = line;
    }
  }
  // A structured message raised on this thread while the log writes goes to
  // GLib's fallback writer, never back here; a plain g_log() from in here is
  // fatal by GLib's own rule. The program's log calls no GLib function.
  logging::dispatch(record);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_engine_log() {
  // GLib takes one writer per process and aborts on a second.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_engine_record, nullptr, nullptr); });
}

}  // namespace velmora::host
