/*
 * Sets up the program's log: install_app_logger() takes the path from app_log_path(), opens the
 * file sink there and installs a Dispatcher that owns both sinks.
 */
#include "logging/logger.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/dispatcher.h"
#include "logging/file_sink.h"
#include "platform/known_folders.h"

namespace velmora::logging {

// Only works out the path; the folder and file are created later by FileSink::create().
Result<std::filesystem::path> app_log_path(std::string_view identifier,
                                           std::string_view product_name) {
  auto app_data = platform::local_app_data_dir();
  if (!app_data.has_value())
    return fail(app_data.error());
  return *app_data / identifier / "logs" /
         std::filesystem::path(product_name).replace_extension("log");
}

Result<void> install_app_logger(std::string_view identifier, std::string_view product_name) {
  auto path = app_log_path(identifier, product_name);
  if (!path.has_value()) {
    return fail(fmt::format("cannot set up the log: {}", path.error().message));
  }
  auto file_sink = FileSink::create(path->parent_path(), path->filename());
  if (!file_sink.has_value()) {
    return fail(fmt::format("cannot set up the log: {}", file_sink.error().message));
  }
  // The order here is the order of writing: standard output gets each line before the file does.
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<StdoutSink>());
  sinks.push_back(std::move(*file_sink));
  // When a logger is already installed, this Dispatcher is destroyed together with its sinks.
  if (!install(std::make_unique<Dispatcher>(Level::Info, std::move(sinks)), Level::Info)) {
    return fail("cannot set up the log: a process-wide logger is already installed");
  }
  return {};
}

}  // namespace velmora::logging
