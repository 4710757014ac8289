/*
 * Asks the Windows shell for each folder by its identifier, except Temp, which comes from
 * temp_directory; shell_folder turns the returned text into a path and a failed HRESULT into an
 * error.
 */
#include "platform/known_folders.h"

#include <shlobj.h>
#include <windows.h>

#include <string>

#include "platform/temp_files.h"

namespace velmora::platform {
namespace {

Result<std::filesystem::path> shell_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  if (FAILED(hr)) {
    // The caller must free the buffer whether or not the call succeeded; freeing null does
    // nothing.
    CoTaskMemFree(raw);
    return fail(Error::from_os(static_cast<int>(hr)));
  }
  // The path copies the text, so the buffer can be freed straight after.
  std::filesystem::path path(raw);
  CoTaskMemFree(raw);
  return path;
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
      return temp_directory();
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
