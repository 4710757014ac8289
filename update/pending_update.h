#pragma once

// What the facility keeps for one offered update, under a handle in the
// handle table of the web view that asked for the check. The download and
// installation steps read it; they change only copies of it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/handle_table.h"
#include "update/http_headers.h"
#include "update/rfc3339.h"
#include "update/settings.h"
#include "update/url.h"

namespace velmora::update {

class PendingUpdate : public host::Resource {
 public:
  std::string current_version;  // written out normally, no leading "v"
  std::string version;
  std::optional<DateTime> date;
  std::optional<std::string> body;
  nlohmann::ordered_json raw_json;

  Url download_url;
  std::string signature;

  // The check's headers and proxy, carried over to the download.
  HeaderList headers;
  std::optional<Url> proxy;
  // Always unset after a check: its own time-out is not carried over.
  std::optional<std::chrono::milliseconds> timeout;
  bool restart_after_install = true;

  UpdateSettings settings;
  std::vector<std::string> installer_args;
  std::vector<std::string> argv;  // the program's arguments, program path first
  std::string product_name;
};

}  // namespace velmora::update
