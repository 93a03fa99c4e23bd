// tests/test_support.h for Windows: wide-character file names, PATH with ';', and
// Winsock listeners. write_script has no Windows form; tests/win/win_support.h has
// the stand-in programs instead.
#include <windows.h>
#include <winsock2.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "probes/windows_util.h"
#include "project/project.h"
#include "test_support.h"

PathPrefix::PathPrefix(const fs::path& dir) {
  const wchar_t* old = _wgetenv(L"PATH");
  saved_ = to_utf8(old ? old : L"");
  _wputenv_s(L"PATH", (dir.wstring() + L";" + to_wide(saved_)).c_str());
}

// An empty value removes the variable, as it was when PATH had not been set.
PathPrefix::~PathPrefix() { _wputenv_s(L"PATH", to_wide(saved_).c_str()); }

namespace {

SOCKET bound_socket(int& port) {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ready) throw std::runtime_error("WSAStartup");
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    throw std::runtime_error("bind");
  }
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

}  // namespace

// A SOCKET is a handle, and handles fit in 32 bits: the header's int can hold it.
Listener::Listener() {
  const SOCKET s = bound_socket(port_);
  listen(s, 8);
  fd_ = static_cast<int>(s);
}

Listener::~Listener() { closesocket(static_cast<SOCKET>(fd_)); }

void Listener::accept_one() { closesocket(accept(static_cast<SOCKET>(fd_), nullptr, nullptr)); }

int free_port() {
  int port = 0;
  closesocket(bound_socket(port));
  return port;
}

// ntdll's, declared here with a plain number for the class: winternl.h's enumeration
// does not name the extended handle table.
extern "C" LONG WINAPI NtQuerySystemInformation(ULONG information_class, void* buffer, ULONG length,
                                                ULONG* needed);

// The system's table of open handles, this process's entries counted. It is read
// rather than GetProcessHandleCount, which Wine answers with 0 whatever is open.
int open_descriptor_count() {
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT creator_back_trace;
    USHORT object_type;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr ULONG kExtendedHandleInformation = 64;
  constexpr auto kLengthMismatch = static_cast<LONG>(0xC0000004UL);
  std::vector<char> buffer(1 << 16);
  LONG status;
  ULONG needed = 0;
  while ((status = NtQuerySystemInformation(kExtendedHandleInformation, buffer.data(),
                                            static_cast<ULONG>(buffer.size()), &needed)) ==
         kLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) throw std::runtime_error("NtQuerySystemInformation");
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  int count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == GetCurrentProcessId()) ++count;
  }
  return count;
}
