#include <winsock2.h>
#include <ws2tcpip.h>

#include "probes/port_probe.h"

namespace {

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool is_port_open(int port) {
  if (!winsock_ready()) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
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
