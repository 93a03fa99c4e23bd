#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>

#include "probes/port_probe.h"
#include "probes/probe_socket_win.h"

namespace {

// SIO_TCP_INITIAL_RTO and its TCP_INITIAL_RTO_PARAMETERS (Windows 8 and later), which
// mingw-w64's mstcpip.h lacks, with the values of the Windows SDK's: an Rtt of
// TCP_INITIAL_RTO_UNSPECIFIED_RTT keeps the system's, a MaxSynRetransmissions of
// TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS sends the SYN once only.
struct InitialRtoParameters {
  USHORT rtt;
  UCHAR max_syn_retransmissions;
};
constexpr DWORD kSioTcpInitialRto = IOC_IN | IOC_VENDOR | 17;
constexpr USHORT kUnspecifiedRtt = static_cast<USHORT>(-1);
constexpr UCHAR kNoSynRetransmissions = static_cast<UCHAR>(-2);

// Winsock, started once for the program's life. A start that failed is tried again at
// the next probe: one failure must not keep every later probe (and so the browser)
// from answering.
bool winsock_ready() {
  static std::mutex starting;
  static std::atomic<bool> ready{false};
  if (ready) return true;
  const std::lock_guard<std::mutex> lock(starting);
  WSADATA data;
  if (!ready && WSAStartup(MAKEWORD(2, 2), &data) == 0) ready = true;
  return ready;
}

}  // namespace

ProbeSocket open_probe_socket() {
  ProbeSocket probe;
  if (!winsock_ready()) return probe;
  probe.handle =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (probe.handle == INVALID_SOCKET) return probe;
  u_long non_blocking = 1;
  ioctlsocket(probe.handle, FIONBIO, &non_blocking);
  InitialRtoParameters rto{kUnspecifiedRtt, kNoSynRetransmissions};
  DWORD returned = 0;
  probe.no_syn_retransmissions = WSAIoctl(probe.handle, kSioTcpInitialRto, &rto, sizeof rto,
                                          nullptr, 0, &returned, nullptr, nullptr) == 0
                                     ? 0
                                     : WSAGetLastError();
  return probe;
}

bool is_port_open(int port) {
  const SOCKET s = open_probe_socket().handle;
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    // A refused connection shows in the except set; only a writable socket is connected.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{0, 250000};
    if (select(0, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(s, &writable)) {
      int error = 0;
      int len = sizeof error;
      open = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 &&
             error == 0;
    }
  }
  closesocket(s);
  return open;
}
