// The "resources" facility: the page lets go of an object it holds.
//
//   close {rid}   releases handle `rid` of the calling web view; null on success

#include <fmt/format.h>

#include "host/builtin_facilities.h"
#include "host/command_args.h"

namespace velmora::host {

Facility resources_facility() {
  Facility facility{.name = "resources", .commands = {}, .init = {}};
  facility.commands.push_back(
      Command{"close", CommandMode::Sync,
              [](const CommandContext& context, const nlohmann::json& args) -> CommandReply {
                const CommandArgs reader("close", args);
                auto rid = reader.optional_u32("rid");
                if (!rid.has_value())
                  return std::unexpected(rid.error());
                if (!rid->has_value()) {
                  return std::unexpected(
                      invalid_args_text("rid", "close", "command close missing required key rid"));
                }
                if (!context.handles || !context.handles->close(**rid))
                  return std::unexpected(fmt::format("The resource id {} is invalid.", **rid));
                return json_null();
              }});
  return facility;
}

}  // namespace velmora::host
