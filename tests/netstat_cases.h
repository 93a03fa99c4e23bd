// netstat output and the listener each block names, shared by the POSIX and Windows
// tests.
#pragma once

#include <optional>
#include <string>

inline const char kHeader[] =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State  "
    "         PID\r\n";

struct NetstatCase {
  const char* name;
  std::string lines;
  std::optional<long> pid;
};

inline const NetstatCase kNetstatCases[] = {
    {"English listener", "  TCP    0.0.0.0:5000   0.0.0.0:0   LISTENING   4242\r\n", 4242},
    {"loopback listener", "  TCP    127.0.0.1:5000   0.0.0.0:0   LISTENING   7\r\n", 7},
    {"machine address", "  TCP    192.168.0.9:5000   0.0.0.0:0   LISTENING   8\r\n", 8},
    {"Portuguese listener", "  TCP    0.0.0.0:5000   0.0.0.0:0   ESCUTANDO   31\r\n", 31},
    {"German listener (OEM bytes)", "  TCP    0.0.0.0:5000   0.0.0.0:0   ABH\x99REN   32\r\n", 32},
    {"IPv6 listener", "  TCP    [::]:5000   [::]:0   ESCUCHANDO   33\r\n", 33},
    {"lower-case state", "  TCP    0.0.0.0:5000   1.2.3.4:80   listening   34\r\n", 34},
    {"connection, not a listener",
     "  TCP    127.0.0.1:5000   127.0.0.1:50123   ESTABLISHED   40\r\n",
     {}},
    {"longer port with the same last digits",
     "  TCP    0.0.0.0:15000   0.0.0.0:0   LISTENING   41\r\n",
     {}},
    {"longer port starting with the same digits",
     "  TCP    0.0.0.0:50000   0.0.0.0:0   LISTENING   46\r\n",
     {}},
    {"shorter port is no match", "  TCP    0.0.0.0:500   0.0.0.0:0   LISTENING   42\r\n", {}},
    {"non-digit PID passed over for a later line",
     "  TCP    0.0.0.0:5000   0.0.0.0:0   LISTENING   12a\r\n"
     "  TCP    127.0.0.1:5000   0.0.0.0:0   LISTENING   43\r\n",
     43},
    {"first of two listeners",
     "  TCP    0.0.0.0:5000   0.0.0.0:0   LISTENING   44\n"
     "  TCP    [::]:5000   [::]:0   LISTENING   45\n",
     44},
    {"too few fields", "  TCP    0.0.0.0:5000   0.0.0.0:0   LISTENING\r\n", {}},
};
