#include "tests/files.h"

#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace velmora::test_env {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path beside_test(const std::filesystem::path& relative) {
  const auto self = platform::executable_path();
  return self.has_value() ? self->parent_path() / relative : std::filesystem::path();
}

}  // namespace velmora::test_env
