// A page command's argument object, read through the bounded JSON reader and
// every argument reader, as the bridge hands it to a command.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/command_args.h"
#include "host/json_input.h"

using namespace velmora::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = parse_json(text);
  if (!args.has_value())
    return 0;
  (void)describe_json_value(*args);
  const CommandArgs reader("fuzz_command", *args);
  for (std::string_view key : {"url", "filePath", "code", "level", "line", "keyValues", ""}) {
    (void)reader.required_string(key);
    (void)reader.optional_string(key);
    (void)reader.required_i32(key);
    (void)reader.optional_i32(key);
    (void)reader.optional_u64(key);
    (void)reader.optional_u32(key);
    (void)reader.optional_bool(key);
  }
  return 0;
}
