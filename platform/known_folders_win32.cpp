#include "platform/known_folders.h"

#include <shlobj.h>
#include <windows.h>

#include <string>

namespace velmora::platform {
namespace {

Result<std::filesystem::path> shell_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  if (FAILED(hr)) {
    CoTaskMemFree(raw);
    return fail(Error::from_os(static_cast<int>(hr)));
  }
  std::filesystem::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

Result<std::filesystem::path> temp_dir() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0)
      return fail(Error::from_call("GetTempPathW", static_cast<int>(GetLastError())));
    // A result at least as long as the buffer is the size needed.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  // The folder comes with a trailing backslash.
  while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return std::filesystem::path(buffer);
}

}  // namespace

Result<std::filesystem::path> local_app_data_dir() {
  return shell_folder(FOLDERID_LocalAppData);
}

Result<std::filesystem::path> known_folder(KnownFolder kind) {
  switch (kind) {
    case KnownFolder::Home:
      return shell_folder(FOLDERID_Profile);
    case KnownFolder::Temp:
      return temp_dir();
    case KnownFolder::Config:
    case KnownFolder::Data:
      return shell_folder(FOLDERID_RoamingAppData);
    case KnownFolder::Cache:
    case KnownFolder::LocalData:
      return shell_folder(FOLDERID_LocalAppData);
    case KnownFolder::Documents:
      return shell_folder(FOLDERID_Documents);
    case KnownFolder::Downloads:
      return shell_folder(FOLDERID_Downloads);
  }
  return fail("unknown folder kind");
}

}  // namespace velmora::platform
