/*
 * Builds the JSON text that accompanies a posted shared buffer.
 */
#include "host/shared_buffer.h"

#include <nlohmann/json.hpp>

namespace velmora::host {

std::string shared_buffer_data(std::string_view call_id, std::uint64_t length) {
  nlohmann::ordered_json data;
  data["velmoraCall"] = call_id;
  data["length"] = length;
  // Invalid UTF-8 in the id becomes U+FFFD; the default handler would throw.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::host
