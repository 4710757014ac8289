#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <utility>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/whole_file.h"

namespace velmora::platform {

namespace {

Error path_error(std::string_view call, const std::filesystem::path& path, DWORD code) {
  // path::string() converts to the ANSI code page and throws for characters
  // it lacks (a user name in another script); UTF-8 holds every path.
  const std::u8string utf8 = path.u8string();
  const std::string_view text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
  return Error::from_call(fmt::format("{} {}", call, text), static_cast<int>(code));
}

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

// The C runtime opens the standard streams in text mode, which writes every
// LF as CR LF; the log's lines end in LF alone on every sink. A process
// without the stream (no console, nothing redirected) has no descriptor.
bool set_binary_mode(FILE* stream) {
  const int descriptor = _fileno(stream);
  return descriptor >= 0 && _setmode(descriptor, _O_BINARY) != -1;
}

void write_locked(FILE* stream, std::string_view text) {
  // A program of the graphical subsystem usually has no console: the stream
  // then fails quietly, which is what the callers want.
  // The CRT's stream lock is recursive, so fwrite and fflush may take it
  // again inside; holding it keeps the write, flush and reset one unit.
  _lock_file(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  clearerr(stream);
  _unlock_file(stream);
}

}  // namespace

Result<void> create_directories(const std::filesystem::path& folder) {
  if (folder.empty())
    return {};
  if (has_nul_character(folder))
    return fail(path_error("CreateDirectoryW", folder, ERROR_INVALID_NAME));
  if (CreateDirectoryW(folder.c_str(), nullptr))
    return {};
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND && folder.has_relative_path() &&
      folder.parent_path() != folder) {
    if (auto parent = platform::create_directories(folder.parent_path()); !parent.has_value()) {
      return parent;
    }
    if (CreateDirectoryW(folder.c_str(), nullptr))
      return {};
    code = GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {};
    }
    code = ERROR_DIRECTORY;
  }
  return fail(path_error("CreateDirectoryW", folder, code));
}

Result<void> remove_file(const std::filesystem::path& file) {
  if (has_nul_character(file))
    return fail(path_error("DeleteFileW", file, ERROR_INVALID_NAME));
  if (DeleteFileW(file.c_str()))
    return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return {};
  return fail(path_error("DeleteFileW", file, code));
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
  if (has_nul_character(file))
    return fail(path_error("CreateFileW", file, ERROR_INVALID_NAME));
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end. A null SECURITY_ATTRIBUTES keeps the handle out of child processes.
  // Sharing delete lets the file be removed while a reader has it open.
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fail(path_error("CreateFileW", file, GetLastError()));
  return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

Result<std::uint64_t> AppendFile::length() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(m_handle), &size)) {
    return fail(Error::from_call("GetFileSizeEx", static_cast<int>(GetLastError())));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::optional<char>> AppendFile::byte_at(std::uint64_t offset) const {
  // A read at an offset of its own; writes land at the end whatever it moves.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  char byte = 0;
  DWORD got = 0;
  if (!ReadFile(as_handle(m_handle), &byte, 1, &got, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF)
      return std::optional<char>();
    return fail(Error::from_call("ReadFile", static_cast<int>(code)));
  }
  return got == 1 ? std::optional<char>(byte) : std::optional<char>();
}

Result<std::size_t> AppendFile::write(std::string_view bytes) {
  // WriteFile takes a 32-bit count; a longer text goes out over several calls.
  const DWORD chunk = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(as_handle(m_handle), bytes.data(), chunk, &written, nullptr)) {
    return fail(Error::from_call("WriteFile", static_cast<int>(GetLastError())));
  }
  return static_cast<std::size_t>(written);
}

Result<void> AppendFile::flush() {
  if (!FlushFileBuffers(as_handle(m_handle))) {
    return fail(Error::from_call("FlushFileBuffers", static_cast<int>(GetLastError())));
  }
  return {};
}

void AppendFile::close() {
  if (m_handle != kInvalid)
    CloseHandle(as_handle(std::exchange(m_handle, kInvalid)));
}

void write_standard_output(std::string_view text) {
  [[maybe_unused]] static const bool binary = set_binary_mode(stdout);
  write_locked(stdout, text);
}

void write_standard_error(std::string_view text) {
  [[maybe_unused]] static const bool binary = set_binary_mode(stderr);
  write_locked(stderr, text);
}

}  // namespace velmora::platform
