// The socket a port probe connects with. Windows only.
#pragma once

#include <winsock2.h>

#include <optional>

struct ProbeSocket {
  SOCKET handle = INVALID_SOCKET;
  // What Windows answered the request for no SYN retransmissions: 0 when taken, else
  // the Winsock error; empty when the request was never made.
  std::optional<int> no_syn_retransmissions;
};

// A non-blocking TCP socket, not inherited by children, for a connection to the
// loopback address. Windows answers a refused connection only after retrying the SYN
// (about 2 s); on loopback, where no SYN is lost, the socket asks for no retries, so
// that a closed port answers at once. An older Windows and Wine refuse the request,
// and the probe then works as without it. The caller closes the socket.
ProbeSocket open_probe_socket();
