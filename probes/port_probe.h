// Whether something accepts TCP connections on the loopback address.
#pragma once

// True when a connection to 127.0.0.1:port is established within 0.25 s. The socket
// is closed at once; nothing is sent.
bool is_port_open(int port);
