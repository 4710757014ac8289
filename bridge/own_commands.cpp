#include "bridge/own_commands.h"

#include <optional>

#include <fmt/format.h>

#include "bridge/origin.h"
#include "host/command_args.h"
#include "platform/checked_file.h"
#include "platform/open_url.h"
#include "platform/system_info.h"
#include "platform/whole_file.h"

namespace velmora::bridge {
namespace {

using host::CommandReply;
using host::JsonText;

constexpr std::string_view kGetSystemSpecs = "get_system_specs";
constexpr std::string_view kReadLocalDicomFile = "read_local_dicom_file";
constexpr std::string_view kOpenInBrowser = "open_in_browser";

CommandReply get_system_specs(const host::CommandContext&, const nlohmann::json&) {
  const std::uint64_t reported = platform::logical_processor_count();
  return JsonText{fmt::format(
      R"({{"cpu_cores":{},"os_name":"{}","arch":"{}","gpu_accelerated":true}})",
      reported == 0 ? 1 : reported, platform::compiled_os_name(), platform::compiled_arch())};
}

CommandReply read_local_dicom_file(const host::CommandContext& context,
                                   const nlohmann::json& args) {
  // A path as the drop gave it: its string, or {text, bytes} for a name
  // that is not Unicode text (host/command_args.h).
  std::string path_text;
  auto read_path =
      host::CommandArgs(kReadLocalDicomFile, args).required_path("filePath", path_text);
  if (!read_path.has_value())
    return std::unexpected(std::move(read_path.error()));
  const std::filesystem::path path = std::move(*read_path);
  if (!platform::file_metadata(path).has_value())
    return std::unexpected(fmt::format("File does not exist: {}", path_text));
  auto file = platform::open_checked_file(path);
  if (!file.has_value())
    return std::unexpected(fmt::format("Failed to read file: {}", file.error().message));
  // A file that reports its length goes to the page as it is, opened and
  // checked here; the host reads it straight into the page's memory. Files
  // that report none (those under /proc) are read here, within the limit.
  if (context.deliver_files && file->size() > 0)
    return host::ReplyFile{std::make_shared<platform::CheckedFile>(std::move(*file))};
  auto bytes = platform::read_rest(*file, context.stop);
  if (!bytes.has_value())
    return std::unexpected(fmt::format("Failed to read file: {}", bytes.error().message));
  // The page API makes the Array of numbers (or a Uint8Array) from these.
  return host::ReplyBytes{std::move(*bytes)};
}

// The scheme `url` starts with, in lower case: a letter, then letters,
// digits, "+", "-" or ".", up to the first colon. None when it starts with
// no such thing.
std::optional<std::string> url_scheme(std::string_view url) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url.front()))
    return std::nullopt;
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

// A page of the backend gets to open web and mail links only: the system's
// opener also starts programs, opens local files and settings pages
// (`file:`, `C:\...`, `ms-settings:`), which a page from the network must not
// reach. The shell's own pages are trusted with any text.
bool may_open(const host::CommandContext& context, std::string_view url) {
  if (classify_origin(context.origin).kind == OriginKind::Local)
    return true;
  const auto scheme = url_scheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

CommandReply open_in_browser(const host::CommandContext& context, const nlohmann::json& args) {
  auto url = host::CommandArgs(kOpenInBrowser, args).required_string("url");
  if (!url.has_value())
    return std::unexpected(std::move(url.error()));
  if (!may_open(context, *url))
    return std::unexpected(std::string(
        "Failed to open system browser: the workstation page may open only http, https and "
        "mailto addresses"));
  if (auto opened = platform::open_url(*url); !opened.has_value())
    return std::unexpected(
        fmt::format("Failed to open system browser: {}", opened.error().message));
  return host::json_null();
}

}  // namespace

std::vector<host::Command> own_commands() {
  return {
      host::Command{std::string(kOpenInBrowser), host::CommandMode::Sync, open_in_browser},
      host::Command{std::string(kReadLocalDicomFile), host::CommandMode::Async,
                    read_local_dicom_file},
      host::Command{std::string(kGetSystemSpecs), host::CommandMode::Sync, get_system_specs},
  };
}

}  // namespace velmora::bridge
