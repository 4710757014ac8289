#include "platform/listeners.h"

// winsock2 before windows.h; iphlpapi after both.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <optional>

namespace velmora::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The TokenUser record of a token: its SID points into the same buffer.
Result<std::vector<std::byte>> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw))
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  }
  return buffer;
}

PSID sid_of(const std::vector<std::byte>& token_user_record) {
  return reinterpret_cast<const TOKEN_USER*>(token_user_record.data())->User.Sid;
}

// This process's user, read once: it does not change while the program runs.
// None when the program's own token cannot be read; every listener is then
// foreign.
PSID own_sid() {
  static const Result<std::vector<std::byte>> own = token_user(GetCurrentProcess());
  return own.has_value() ? sid_of(*own) : nullptr;
}

// The SID's text ("S-1-5-21-..."). Never the account's name: looking that
// up may ask a domain controller, once per row, on the caller's thread.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return "unknown";
  std::string utf8;
  // A SID's text is ASCII.
  for (const wchar_t* c = text; *c != L'\0'; ++c) utf8 += static_cast<char>(*c);
  LocalFree(text);
  return utf8;
}

struct Owner {
  bool ours = false;
  std::string name = "unknown";
};

// A process whose owner cannot be read (another user's service, the system)
// counts as foreign.
Owner owner_of(DWORD pid, PSID me) {
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process)
    return {};
  auto record = token_user(process.get());
  if (!record.has_value())
    return {};
  PSID sid = sid_of(*record);
  return Owner{me != nullptr && EqualSid(sid, me) != FALSE, sid_text(sid)};
}

// The owner-pid listener table of one address family, grown until it fits.
Result<std::vector<std::byte>> listener_table(ULONG family) {
  std::vector<std::byte> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                             family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR)
      return table;
    if (status != ERROR_INSUFFICIENT_BUFFER)
      return fail(Error::from_call("GetExtendedTcpTable", static_cast<int>(status)));
    table.resize(size);
  }
  return fail(Error::from_call("GetExtendedTcpTable", ERROR_INSUFFICIENT_BUFFER));
}

std::optional<std::string> reachable_ipv4(DWORD network_order) {
  std::uint8_t octets[4];
  std::memcpy(octets, &network_order, 4);
  if (octets[0] == 127 && octets[1] == 0 && octets[2] == 0 && octets[3] == 1)
    return "127.0.0.1";
  if (network_order == 0)
    return "0.0.0.0";
  return std::nullopt;
}

std::optional<std::string> reachable_ipv6(const UCHAR (&bytes)[16]) {
  static constexpr UCHAR kZero[16] = {};
  if (std::memcmp(bytes, kZero, 15) == 0 && bytes[15] == 1)
    return "::1";
  if (std::memcmp(bytes, kZero, 16) == 0)
    return "::";
  if (std::memcmp(bytes, kZero, 10) == 0 && bytes[10] == 0xFF && bytes[11] == 0xFF) {
    DWORD mapped = 0;
    std::memcpy(&mapped, bytes + 12, 4);
    if (auto text = reachable_ipv4(mapped))
      return "::ffff:" + *text;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port) {
  PSID me = own_sid();
  std::vector<TcpListener> listeners;
  const auto add = [&](std::optional<std::string> address, DWORD row_port, DWORD pid) {
    if (!address || ntohs(static_cast<u_short>(row_port)) != port)
      return;
    Owner owner = owner_of(pid, me);
    listeners.push_back(TcpListener{std::move(*address), port, owner.ours, std::move(owner.name)});
  };

  auto v4 = listener_table(AF_INET);
  if (!v4.has_value())
    return fail(v4.error());
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    add(reachable_ipv4(row.dwLocalAddr), row.dwLocalPort, row.dwOwningPid);
  }
  auto v6 = listener_table(AF_INET6);
  // A machine without IPv6 has no such table, and then no IPv6 listener.
  if (!v6.has_value() && v6.error().os_code != ERROR_NOT_SUPPORTED)
    return fail(v6.error());
  if (v6.has_value()) {
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      add(reachable_ipv6(row.ucLocalAddr), row.dwLocalPort, row.dwOwningPid);
    }
  }
  return listeners;
}

}  // namespace velmora::platform
