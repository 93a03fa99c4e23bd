// The TCP sockets that listen on a port, as Linux's sock_diag netlink interface tells
// them: one query of the kernel's listening table, filtered there by state and port, at
// a cost that does not grow with the machine's connections (the /proc/net tables it
// replaces are written out whole, every socket as a line of text). Linux only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// The socket inodes of the TCP listeners on `port`, IPv4 first and then IPv6 (dual-stack
// sockets among them), each in the kernel's order, which is /proc/net/tcp's and tcp6's;
// none when netlink cannot be had or its answer cannot be read whole (a kernel without
// sock_diag, a seccomp filter, a failing call, a malformed answer).
std::optional<std::vector<unsigned long>> sock_diag_listening_inodes(int port);

// One datagram of the kernel's answer to the dump request numbered `sequence`.
enum class DumpPart {
  more,   // its messages read; more datagrams follow
  done,   // the dump's end (NLMSG_DONE) reached
  failed  // an error (NLMSG_ERROR, an error in NLMSG_DONE) or a malformed message
};

// Reads one datagram of `size` bytes at `data`, which must be aligned for nlmsghdr, and
// appends the inodes of the sockets it lists that listen on `port` to `inodes`.
DumpPart read_dump_part(const void* data, size_t size, unsigned sequence, int port,
                        std::vector<unsigned long>& inodes);
