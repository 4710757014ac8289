/*
 * Reads files back for tests, once or by polling until text appears, and resolves paths against
 * the running program's folder.
 */
#include "tests/files.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/paths.h"

namespace velmora::test_env {

std::string read_file(const std::filesystem::path& file) {
  // Binary mode keeps CRLF bytes as they are on Windows.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_once_written(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = read_file(file);
    // Checked after the read, so even a zero limit gets one attempt.
    if (!text.empty() || std::chrono::steady_clock::now() >= deadline)
      return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::filesystem::path beside_test(const std::filesystem::path& relative) {
  const auto self = platform::executable_path();
  // An absolute `relative` would replace the folder, as `operator/` does.
  return self.has_value() ? self->parent_path() / relative : std::filesystem::path();
}

}  // namespace velmora::test_env
