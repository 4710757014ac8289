#include "platform/known_folders.h"

#include <shlobj.h>
#include <windows.h>

namespace velmora::platform {

Result<std::filesystem::path> local_app_data_dir() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  if (FAILED(hr)) {
    CoTaskMemFree(raw);
    return fail(Error::from_os(static_cast<int>(hr)));
  }
  std::filesystem::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

}  // namespace velmora::platform
