#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::platform {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty())
    return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

// Appends one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged: quotes only when needed, backslashes doubled only before a
// quote or the closing quote.
void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += argument[i];
  }
  line += L'"';
}

// The part before the first '=' that is not the first character: hidden
// per-drive entries such as "=C:=C:\dir" keep their leading '='.
std::wstring_view variable_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// An explicit block: the inherited variables with the additions overriding
// them (names compare without case), sorted by name as Windows expects.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::wstring> added;
  for (const auto& [name, value] : additions) added.push_back(widen(name) + L"=" + widen(value));

  std::vector<std::wstring> entries;
  if (wchar_t* inherited = GetEnvironmentStringsW(); inherited != nullptr) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view name = variable_name(entry);
      const bool overridden = std::any_of(added.begin(), added.end(), [&](const auto& add) {
        return same_name(variable_name(add), name);
      });
      if (!overridden)
        entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(inherited);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view left = variable_name(a);
    const std::wstring_view right = variable_name(b);
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });

  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty())
    block += L'\0';
  block += L'\0';
  return block;
}

// CreateProcessW's own search for a bare name looks in the current directory
// before the search path, so a file planted there would run in place of the
// intended program. Look only in the absolute folders of PATH instead.
Result<std::filesystem::path> find_on_search_path(const std::filesystem::path& name) {
  std::wstring folders(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  folders.resize(
      GetEnvironmentVariableW(L"PATH", folders.data(), static_cast<DWORD>(folders.size())));
  std::filesystem::path file = name;
  if (!file.has_extension())
    file += L".exe";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(L';', start);
    if (end == std::wstring::npos)
      end = folders.size();
    std::wstring folder = folders.substr(start, end - start);
    start = end + 1;
    std::erase(folder, L'"');
    if (folder.empty() || !std::filesystem::path(folder).is_absolute())
      continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / file;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return fail(Error::from_os(ERROR_FILE_NOT_FOUND));
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// Only the standard handles may pass to the child, never every inheritable
// handle that this process happens to hold.
Result<AttributeList> inherit_only(std::vector<HANDLE>& handles) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
  if (raw == nullptr)
    return fail(Error::from_call("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY));
  if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
    const DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, raw);
    return fail(Error::from_call("InitializeProcThreadAttributeList", static_cast<int>(error)));
  }
  AttributeList list(raw);
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(Error::from_call("UpdateProcThreadAttribute", static_cast<int>(GetLastError())));
  }
  return list;
}

// Marks handles inheritable and restores each one's earlier flag when it
// goes out of scope.
struct InheritedStandardHandles {
  std::vector<HANDLE> handles;
  std::vector<DWORD> earlier_flags;

  InheritedStandardHandles() = default;
  InheritedStandardHandles(const InheritedStandardHandles&) = delete;
  InheritedStandardHandles& operator=(const InheritedStandardHandles&) = delete;
  ~InheritedStandardHandles() {
    for (std::size_t i = 0; i < handles.size(); ++i) {
      SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT, earlier_flags[i] & HANDLE_FLAG_INHERIT);
    }
  }

  void add(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
      return;
    if (std::find(handles.begin(), handles.end(), handle) != handles.end())
      return;
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags))
      return;
    if (SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      handles.push_back(handle);
      earlier_flags.push_back(flags);
    }
  }
};

}  // namespace

Result<void> ChildProcess::terminate(std::uint32_t exit_code) {
  if (m_pid == 0)
    return fail(Error::from_call("TerminateProcess", ERROR_INVALID_HANDLE));
  if (!TerminateProcess(reinterpret_cast<HANDLE>(m_process), exit_code)) {
    return fail(Error::from_call("TerminateProcess", static_cast<int>(GetLastError())));
  }
  return {};
}

void ChildProcess::release() noexcept {
  if (m_pid == 0)
    return;
  m_pid = 0;
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(m_process, -1)));
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(m_thread, -1)));
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  // A path is used as it stands, a relative one against our current directory.
  std::filesystem::path application = options.program;
  if (!options.program.has_parent_path()) {
    auto found = find_on_search_path(options.program);
    if (!found.has_value())
      return fail(found.error());
    application = std::move(*found);
  }
  std::wstring command_line;
  append_argument(command_line, options.program.native());
  for (const std::string& argument : options.args) {
    command_line += L' ';
    append_argument(command_line, widen(argument));
  }
  std::wstring environment = environment_block(options.env_add);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // The standard handles are marked inheritable only for the length of the
  // call and get their flag back afterwards, so a process started elsewhere
  // without a handle list does not take them along. One spawn at a time
  // touches the flags.
  static std::mutex inherit_flags;
  const std::lock_guard lock(inherit_flags);
  InheritedStandardHandles inherited;
  const DWORD std_ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE std_handles[3] = {};
  for (int i = 0; i < 3; ++i) {
    std_handles[i] = GetStdHandle(std_ids[i]);
    inherited.add(std_handles[i]);
  }
  AttributeList attributes;
  if (!inherited.handles.empty()) {
    auto list = inherit_only(inherited.handles);
    if (!list.has_value())
      return fail(list.error());
    attributes = std::move(*list);
    startup.lpAttributeList = attributes.get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_handles[0];
    startup.StartupInfo.hStdOutput = std_handles[1];
    startup.StartupInfo.hStdError = std_handles[2];
  }

  const DWORD flags = options.creation_flags | CREATE_UNICODE_ENVIRONMENT |
                      (attributes ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const std::wstring working_dir = options.working_dir ? options.working_dir->native() : L"";
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                      attributes ? TRUE : FALSE, flags, environment.data(),
                      options.working_dir ? working_dir.c_str() : nullptr, &startup.StartupInfo,
                      &info)) {
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  }
  return ChildProcess(info.dwProcessId, reinterpret_cast<std::intptr_t>(info.hProcess),
                      reinterpret_cast<std::intptr_t>(info.hThread));
}

}  // namespace velmora::platform
