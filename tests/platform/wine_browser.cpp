/*
 * Lets tests under Wine see what a launch really started. BrowserRecorder registers a shell script
 * as winebrowser's browser in the registry; the script writes one file per start into a private
 * folder, and wait_for_launches() polls that folder and turns the files back into argument lists.
 * A recorder has to exist before the launch it should see, and a failed setup is kept as text in
 * m_error instead of being thrown. MarkerOnPath does the like for programs found through PATH, by
 * a marker file. The remaining functions predict winebrowser's form of a URL and wait for command
 * interpreters this process started.
 */
#include "tests/platform/wine_browser.h"

#include <windows.h>

#include <oleauto.h>
#include <tlhelp32.h>
#include <urlmon.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::platform::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kBrowserKey[] = L"Software\\Wine\\WineBrowser";
constexpr wchar_t kBrowsersValue[] = L"Browsers";

// Asks for the size first, then converts. The length is passed explicitly, so no terminator is
// counted and the view need not end in a NUL; empty input gives size 0 and an empty string.
std::wstring wide(std::string_view utf8) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

// The reverse of wide(), by the same two calls. The last two arguments have to be null for
// CP_UTF8.
std::string utf8(std::wstring_view text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

// Wine's own export for the Unix name of a Windows path.
std::string unix_path(const fs::path& path) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  const auto convert = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Windows itself has no such export, so an empty result also tells the caller that this is not
  // Wine.
  if (convert == nullptr)
    return {};
  char* name = convert(path.c_str());
  if (name == nullptr)
    return {};
  std::string result(name);
  // The name was allocated on the process heap and belongs to the caller, so it is copied and then
  // freed.
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Binary mode keeps the bytes as written, among them the NULs that separate recorded arguments.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

BrowserRecorder::BrowserRecorder() {
  // The process id separates test programs running at once, the counter separates recorders within
  // one program.
  static std::atomic<int> counter{0};
  m_dir = fs::temp_directory_path() / ("velmora-browser-" + std::to_string(GetCurrentProcessId()) +
                                       "-" + std::to_string(counter++));
  fs::create_directories(m_dir);
  const std::string dir = unix_path(m_dir);
  const std::string script = unix_path(m_dir / "record.sh");
  if (dir.empty() || script.empty()) {
    m_error = "no Unix name for the record folder (not under Wine?)";
    return;
  }
  // One file per start, complete before it gets its final name; each
  // argument ends with a NUL, which no argument can hold.
  std::ofstream(m_dir / "record.sh", std::ios::binary)
      << "d='" << dir << "'\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/launch-$$.tmp\"\n"
      << "mv \"$d/launch-$$.tmp\" \"$d/launch-$$\"\n";
  // winebrowser splits the value at commas and reads at most 255 characters.
  const std::wstring command = L"/bin/sh \"" + wide(script) + L"\"";
  // The fixed part, /bin/sh with a space and two quotes, takes 10 characters, which leaves 240 for
  // the script's path and stays a little below winebrowser's 255.
  if (script.find(',') != std::string::npos || command.size() > 250) {
    m_error = "the recorder's path does not fit in the Browsers value: " + script;
    return;
  }

  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kBrowserKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    m_error = "cannot open HKCU\\Software\\Wine\\WineBrowser";
    return;
  }
  wchar_t old[512]{};
  // Holds back one character: of the 1024 bytes at most 1022 are filled, so the zeroed array still
  // ends in a NUL even if the stored string has none.
  DWORD size = sizeof old - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, kBrowsersValue, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    // A flag of its own, because an empty string that was present differs from no value at all.
    m_had_value = true;
    m_old_value = old;
  }
  const auto written =
      RegSetValueExW(key, kBrowsersValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (written != ERROR_SUCCESS)
    m_error = "cannot set the Browsers value";
}

BrowserRecorder::~BrowserRecorder() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kBrowserKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
    if (m_had_value) {
      RegSetValueExW(key, kBrowsersValue, 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(m_old_value.c_str()),
                     static_cast<DWORD>((m_old_value.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, kBrowsersValue);
    }
    RegCloseKey(key);
  }
  std::error_code ignored;
  fs::remove_all(m_dir, ignored);
}

// Returns what the first successful look finds, or an empty list when the time runs out. Files are
// not used up: a second call reports the same launches until clear(). Their order is that of the
// folder listing, not of the starts.
std::vector<std::vector<std::string>> BrowserRecorder::wait_for_launches(
    std::chrono::milliseconds limit) {
  std::vector<std::vector<std::string>> launches;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The folder is looked at once even when the limit is zero.
  do {
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      const std::string name = entry.path().filename().string();
      // Skips the script itself and records still being written.
      if (!name.starts_with("launch-") || name.ends_with(".tmp"))
        continue;
      std::vector<std::string> args;
      std::istringstream text(read_file(entry.path()));
      // Each argument ends with a NUL, so "a\0\0" reads as "a" and an empty argument, with nothing
      // extra after the last one.
      for (std::string arg; std::getline(text, arg, '\0');) args.push_back(arg);
      launches.push_back(std::move(args));
    }
    if (!launches.empty())
      break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return launches;
}

void BrowserRecorder::clear() {
  for (const auto& entry : fs::directory_iterator(m_dir)) {
    // The prefix spares record.sh, so the recorder goes on working after a clear.
    if (entry.path().filename().string().starts_with("launch-"))
      fs::remove(entry.path());
  }
}

std::string as_winebrowser_passes_it(std::string_view url) {
  // The flags are winebrowser's own.
  IUri* uri = nullptr;
  if (FAILED(CreateUri(wide(url).c_str(),
                       Uri_CREATE_ALLOW_IMPLICIT_FILE_SCHEME | Uri_CREATE_FILE_USE_DOS_PATH, 0,
                       &uri))) {
    return "http://" + std::string(url);
  }
  BSTR display = nullptr;
  std::string result;
  if (SUCCEEDED(uri->GetDisplayUri(&display)) && display != nullptr) {
    // A BSTR carries its own length. The caller owns it and must free it, separately from
    // releasing the URI object.
    result = utf8(std::wstring_view(display, SysStringLen(display)));
    SysFreeString(display);
  }
  uri->Release();
  return result;
}

// Waits for the direct children named cmd.exe that exist at the time of the snapshot; with none
// the answer is true. The limit applies to each child in turn, so two children with 5 seconds may
// take 10.
bool wait_for_child_interpreters(std::chrono::milliseconds limit) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  std::vector<HANDLE> children;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        _wcsicmp(entry.szExeFile, L"cmd.exe") == 0) {
      // One that ended since the snapshot cannot be opened, and needs no wait.
      if (HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID))
        children.push_back(child);
    }
  }
  CloseHandle(snapshot);
  bool ended = true;
  for (HANDLE child : children) {
    // The wait stands before `&& ended`, so a child that timed out does not cut short the waits
    // for those after it.
    ended = WaitForSingleObject(child, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 && ended;
    CloseHandle(child);
  }
  return ended;
}

MarkerOnPath::MarkerOnPath(const fs::path& marker_program, const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  m_copy = dir / "velmora_marker.exe";
  fs::copy_file(marker_program, m_copy, fs::copy_options::overwrite_existing, error);
  if (error)
    return;
  wchar_t old[32768];
  const DWORD length = GetEnvironmentVariableW(L"PATH", old, 32768);
  m_old_path.assign(old, length < 32768 ? length : 0);
  // The folder goes to the front, so a search along PATH for velmora_marker.exe meets this copy
  // first. The change also reaches children started later with this environment.
  const std::wstring path = dir.native() + L";" + m_old_path;
  m_installed = SetEnvironmentVariableW(L"PATH", path.c_str()) != FALSE;
}

MarkerOnPath::~MarkerOnPath() {
  SetEnvironmentVariableW(L"PATH", m_old_path.c_str());
}

// The sign of a run is a file beside the copy, velmora_marker.exe.ran. It stays until
// forget_runs(), so call that before checking for a new run.
bool MarkerOnPath::ran() const {
  return fs::exists(m_copy.string() + ".ran");
}

void MarkerOnPath::forget_runs() const {
  std::error_code ignored;
  fs::remove(m_copy.string() + ".ran", ignored);
}

}  // namespace velmora::platform::testing
