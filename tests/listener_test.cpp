#include "probes/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "netstat_cases.h"
#include "probes/sock_diag.h"
#include "probes/text.h"
#include "test_support.h"

namespace {

TEST(ListenerTest, NetstatLines) {
  for (const auto& c : kNetstatCases) {
    EXPECT_EQ(find_listening_pid(split_lines(kHeader + c.lines), 5000), c.pid) << c.name;
  }
}

// Lines as the kernel writes them; 5000 is 1388 in hex.
constexpr char kProcHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

std::string tcp_line(const std::string& local, const std::string& remote, const char* state,
                     const char* inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}
const std::string kAny6 = "00000000000000000000000000000000";
const std::string kLoop6 = "00000000000000000000000001000000";

TEST(ListenerTest, ProcNetTcpLines) {
  struct Case {
    const char* name;
    int port;
    std::string lines;
    std::vector<unsigned long> inodes;
  };
  const Case cases[] = {
      {"IPv4 loopback listener",
       5000,
       tcp_line("0100007F:1388", "00000000:0000", "0A", "35467"),
       {35467}},
      {"IPv4 wildcard listener",
       5000,
       tcp_line("00000000:1388", "00000000:0000", "0A", "12"),
       {12}},
      {"IPv6 wildcard listener",
       5000,
       tcp_line(kAny6 + ":1388", kAny6 + ":0000", "0A", "13"),
       {13}},
      {"IPv6 loopback listener",
       5000,
       tcp_line(kLoop6 + ":1388", kAny6 + ":0000", "0A", "14"),
       {14}},
      {"connection on the port, not a listener",
       5000,
       tcp_line("0100007F:1388", "0100007F:C350", "01", "15"),
       {}},
      {"connection to the port from elsewhere",
       5000,
       tcp_line("0100007F:C350", "0100007F:1388", "01", "16"),
       {}},
      {"closing socket without an inode",
       5000,
       tcp_line("0100007F:1388", "0100007F:C350", "06", "0"),
       {}},
      {"listener on another port",
       5000,
       tcp_line("0100007F:1389", "00000000:0000", "0A", "17"),
       {}},
      {"longer port ending in the same digits (0x1388 for 0x388)",
       0x388,
       tcp_line("0100007F:1388", "00000000:0000", "0A", "18"),
       {}},
      {"short port with leading zeros",
       80,
       tcp_line("00000000:0050", "00000000:0000", "0A", "19"),
       {19}},
      {"two listeners, in table order",
       5000,
       tcp_line("0100007F:1388", "00000000:0000", "0A", "21") +
           tcp_line("00000000:1388", "00000000:0000", "0A", "20"),
       {21, 20}},
      {"cut short line", 5000, "   0: 0100007F:1388 00000000:0000 0A 00000000:00000000\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_listening_inodes(split_lines(kProcHeader + c.lines), c.port), c.inodes)
        << c.name;
  }
}

// The PIDs below the one found that processes made since the first reading may have.
TEST(ListenerTest, PidsHandedOutBelow) {
  // last PID, tasks, forks since boot, pid_max
  const PidCounters then{5000, 400, 100000, 32768};
  using Ranges = std::vector<PidRange>;
  struct Case {
    const char* name;
    long pid;
    PidCounters now;
    std::optional<Ranges> ranges;
  };
  const Case cases[] = {
      {"nothing made since", 4000, then, Ranges{}},
      {"a few processes made, all above", 4000, {5030, 420, 100030, 32768}, Ranges{}},
      {"the PID itself the last handed out then", 5000, {5010, 400, 100010, 32768}, Ranges{}},
      {"the PID handed out after the first reading",
       5003,
       {5010, 400, 100010, 32768},
       Ranges{{5001, 5002}}},
      {"the allocator started again from low", 4000, {320, 400, 100030, 32768}, Ranges{{300, 320}}},
      {"started again from low, past the PID",
       4000,
       {4500, 400, 100030, 32768},
       Ranges{{300, 3999}}},
      {"started again, the PID handed out after the first reading",
       32000,
       {320, 400, 100030, 32768},
       Ranges{{300, 320}, {5001, 31999}}},
      // 32768 - 300 - 3 * (400 + forks) > forks while forks < 7817
      {"forks short of any full round", 4000, {5100, 400, 107816, 32768}, Ranges{}},
      {"forks enough for a full round, last PID above its old value",
       4000,
       {5100, 400, 107817, 32768},
       std::nullopt},
      {"pid_max changed", 4000, {5010, 400, 100010, 4194304}, std::nullopt},
      {"fewer forks than before: another boot's counters",
       4000,
       {5010, 400, 99990, 32768},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pids_handed_out_below(c.pid, then, c.now), c.ranges) << c.name;
  }
}

// A listening socket of this process on the IPv6 loopback, at a free port.
class Listener6 {
 public:
  Listener6() {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 4) != 0) {
      ADD_FAILURE() << "no IPv6 loopback";
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin6_port);
  }
  ~Listener6() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ListenerTest, FindsTheProcessOfARealListener) {
  {
    Listener ours;
    // The lookup reads every process's descriptors, and keeps none of its own open.
    const int descriptors = open_descriptor_count();
    EXPECT_EQ(get_listening_pid(ours.port()), getpid()) << "IPv4";
    EXPECT_EQ(open_descriptor_count(), descriptors);
  }
  {
    Listener6 ours;
    EXPECT_EQ(get_listening_pid(ours.port()), getpid()) << "IPv6";
  }

  // Another program's listener, and nothing once it is gone.
  FILE* out = popen(
      "exec python3 -c \"import os, socket, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "print(os.getpid(), s.getsockname()[1], flush=True); time.sleep(60)\"",
      "r");
  ASSERT_NE(out, nullptr);
  long pid = 0;
  int port = 0;
  ASSERT_EQ(std::fscanf(out, "%ld %d", &pid, &port), 2);
  EXPECT_EQ(get_listening_pid(port), pid);
  kill(static_cast<pid_t>(pid), SIGTERM);
  pclose(out);
  EXPECT_EQ(get_listening_pid(port), std::nullopt);
}

// A listening socket that several processes hold (a server and the worker it started
// with the socket, as Flask's reloader does) belongs to the first: the lowest PID.
TEST(ListenerTest, SharedListenerIsTheLowestPids) {
  FILE* out = popen(
      "exec python3 -c \"import os, socket, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "child = os.fork()\n"
      "if child == 0: time.sleep(60); os._exit(0)\n"
      "print(os.getpid(), child, s.getsockname()[1], flush=True); time.sleep(60)\"",
      "r");
  ASSERT_NE(out, nullptr);
  long parent = 0;
  long child = 0;
  int port = 0;
  ASSERT_EQ(std::fscanf(out, "%ld %ld %d", &parent, &child, &port), 3);
  EXPECT_EQ(get_listening_pid(port), std::min(parent, child));
  kill(static_cast<pid_t>(child), SIGTERM);
  kill(static_cast<pid_t>(parent), SIGTERM);
  pclose(out);
}

// A netlink message as the kernel writes it: the header, then the payload, padded.
std::string netlink_message(uint16_t type, uint32_t sequence, const std::string& payload,
                            size_t declared_extra = 0) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size() + declared_extra);
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = sequence;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += payload;
  bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
  return bytes;
}

// One socket of a sock_diag answer, with `attributes` bytes after it.
std::string diag_socket(uint8_t state, int port, uint32_t inode, size_t attributes = 0) {
  inet_diag_msg socket{};
  socket.idiag_family = AF_INET;
  socket.idiag_state = state;
  socket.id.idiag_sport = htons(static_cast<uint16_t>(port));
  socket.idiag_inode = inode;
  return std::string(reinterpret_cast<const char*>(&socket), sizeof socket) +
         std::string(attributes, '\x7f');
}

std::string int_payload(int value) { return std::string(reinterpret_cast<char*>(&value), 4); }

// Each datagram of the kernel's answer read alone: the listeners of the port it lists,
// and whether the dump goes on, ended, or cannot be trusted.
TEST(ListenerTest, SockDiagDumpParts) {
  constexpr uint32_t seq = 7;
  constexpr int port = 5000;
  const auto listener = [](uint32_t inode, size_t attributes = 0) {
    return netlink_message(SOCK_DIAG_BY_FAMILY, seq,
                           diag_socket(TCP_LISTEN, port, inode, attributes));
  };
  const auto done = netlink_message(NLMSG_DONE, seq, int_payload(0));
  struct Case {
    const char* name;
    std::string bytes;
    DumpPart part;
    std::vector<unsigned long> inodes;
  };
  const Case cases[] = {
      {"one listener, then the end", listener(11) + done, DumpPart::done, {11}},
      {"two listeners, more to come", listener(11) + listener(12), DumpPart::more, {11, 12}},
      {"attributes after each socket, lengths not of 4",
       listener(11, 5) + listener(12, 3) + done,
       DumpPart::done,
       {11, 12}},
      {"the end alone", done, DumpPart::done, {}},
      {"the end without its error field", netlink_message(NLMSG_DONE, seq, ""), DumpPart::done, {}},
      {"a no-op before the end", netlink_message(NLMSG_NOOP, seq, "") + done, DumpPart::done, {}},
      {"a socket of another state, another port, one no descriptor holds",
       netlink_message(SOCK_DIAG_BY_FAMILY, seq, diag_socket(TCP_ESTABLISHED, port, 13)) +
           netlink_message(SOCK_DIAG_BY_FAMILY, seq, diag_socket(TCP_LISTEN, port + 1, 14)) +
           listener(0) + listener(15),
       DumpPart::more,
       {15}},
      {"an error",
       netlink_message(NLMSG_ERROR, seq, int_payload(-EINVAL) + std::string(16, 0)),
       DumpPart::failed,
       {}},
      {"the end with an error: a cut dump",
       listener(11) + netlink_message(NLMSG_DONE, seq, int_payload(-ENOBUFS)),
       DumpPart::failed,
       {11}},
      {"an overrun", netlink_message(NLMSG_OVERRUN, seq, ""), DumpPart::failed, {}},
      {"another request's answer",
       netlink_message(NLMSG_DONE, seq + 1, int_payload(0)),
       DumpPart::failed,
       {}},
      {"empty", "", DumpPart::failed, {}},
      {"cut inside a header", listener(11).substr(0, NLMSG_HDRLEN - 1), DumpPart::failed, {}},
      {"cut after a whole message, inside the next header",
       listener(11) + listener(12).substr(0, 8),
       DumpPart::failed,
       {11}},
      {"a length beyond the datagram",
       netlink_message(SOCK_DIAG_BY_FAMILY, seq, diag_socket(TCP_LISTEN, port, 11), 8),
       DumpPart::failed,
       {}},
      {"a length shorter than a header",
       done.substr(0, 4) + std::string("\x02\0\0\0", 4) + done.substr(8),
       DumpPart::failed,
       {}},
      {"a socket cut short",
       netlink_message(SOCK_DIAG_BY_FAMILY, seq, diag_socket(TCP_LISTEN, port, 11).substr(0, 40)),
       DumpPart::failed,
       {}},
  };
  for (const auto& c : cases) {
    // As recvmsg fills it: aligned for the headers.
    std::vector<nlmsghdr> buffer(c.bytes.size() / sizeof(nlmsghdr) + 1);
    std::memcpy(buffer.data(), c.bytes.data(), c.bytes.size());
    std::vector<unsigned long> inodes;
    EXPECT_EQ(read_dump_part(buffer.data(), c.bytes.size(), seq, port, inodes), c.part) << c.name;
    EXPECT_EQ(inodes, c.inodes) << c.name;
  }
}

// The listening inodes of a port as /proc/net/tcp and tcp6 list them.
std::vector<unsigned long> proc_net_inodes(int port) {
  std::vector<unsigned long> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::stringstream text;
    text << table.rdbuf();
    const auto found = find_listening_inodes(split_lines(text.str()), port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  return inodes;
}

unsigned long inode_of(int fd) {
  struct stat info {};
  fstat(fd, &info);
  return info.st_ino;
}

// Sockets of one port, closed with the object.
class PortSockets {
 public:
  ~PortSockets() {
    for (const int fd : fds_) close(fd);
  }
  // A socket of `family` bound to `address` (loopback or wildcard) on the port (the
  // first at a free one), listening unless `listen_on` is false. IPv6 sockets take
  // IPv4 too unless `v6_only`.
  int add(int family, bool loopback, bool v6_only = true, bool listen_on = true) {
    const int fd = socket(family, SOCK_STREAM, 0);
    fds_.push_back(fd);
    const int yes = 1;
    const int only = v6_only ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(port_));
      size = sizeof *a;
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(port_));
      size = sizeof *a;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (bind(fd, address, size) != 0 || (listen_on && listen(fd, 4) != 0)) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return fd;
    }
    getsockname(fd, address, &size);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(address)->sin6_port);
    if (listen_on) inodes_.push_back(inode_of(fd));
    return fd;
  }
  int port() const { return port_; }
  std::vector<unsigned long> inodes() const { return inodes_; }

 private:
  std::vector<int> fds_;
  std::vector<unsigned long> inodes_;
  int port_ = 0;
};

// The kernel's netlink answer names the listeners /proc/net/tcp and tcp6 name, in their
// order, over both families and in answers of several datagrams.
TEST(ListenerTest, SockDiagTellsWhatProcNetTells) {
  struct Case {
    const char* name;
    void (*make)(PortSockets&);
  };
  const Case cases[] = {
      {"IPv4 loopback", [](PortSockets& s) { s.add(AF_INET, true); }},
      {"IPv4 wildcard", [](PortSockets& s) { s.add(AF_INET, false); }},
      {"IPv6 loopback", [](PortSockets& s) { s.add(AF_INET6, true); }},
      {"IPv6 wildcard taking IPv4 too (dual stack)",
       [](PortSockets& s) { s.add(AF_INET6, false, false); }},
      {"IPv6 first, then IPv4 on the same port",
       [](PortSockets& s) {
         s.add(AF_INET6, false);
         s.add(AF_INET, false);
       }},
      {"three listeners sharing the port (SO_REUSEPORT)",
       [](PortSockets& s) {
         for (int i = 0; i < 3; ++i) s.add(AF_INET, true);
       }},
      {"300 listeners sharing the port: an answer of several datagrams",
       [](PortSockets& s) {
         for (int i = 0; i < 150; ++i) {
           s.add(AF_INET, true);
           s.add(AF_INET6, true);
         }
       }},
      {"a bound socket that does not listen",
       [](PortSockets& s) { s.add(AF_INET, true, true, false); }},
  };
  for (const auto& c : cases) {
    PortSockets sockets;
    c.make(sockets);
    const auto answer = sock_diag_listening_inodes(sockets.port());
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, proc_net_inodes(sockets.port())) << c.name;
    auto sorted = *answer;
    auto made = sockets.inodes();
    std::sort(sorted.begin(), sorted.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(sorted, made) << c.name;
  }
}

// The kernel tells each network namespace's sockets to the processes in it, by either
// way: a listener in another namespace is none here, and the same port may be ours.
TEST(ListenerTest, AListenerInAnotherNetworkNamespaceIsNotSeen) {
  // Root makes the namespace itself; anyone else in a user namespace of its own.
  const std::string unshare =
      geteuid() == 0 ? "unshare --net" : "unshare --user --map-root-user --net";
  FILE* out = popen(("exec " + unshare +
                     " python3 -c \"import os, socket, time\n"
                     "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                     "print(os.getpid(), s.getsockname()[1], flush=True); time.sleep(60)\"")
                        .c_str(),
                    "r");
  ASSERT_NE(out, nullptr);
  long pid = 0;
  int port = 0;
  if (std::fscanf(out, "%ld %d", &pid, &port) != 2) {
    pclose(out);
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(sock_diag_listening_inodes(port), std::vector<unsigned long>{});
  EXPECT_EQ(proc_net_inodes(port), std::vector<unsigned long>{});
  EXPECT_FALSE(get_port_listener(port).listening);
  {
    Listener ours(port);
    EXPECT_EQ(get_listening_pid(port), getpid());
  }
  kill(static_cast<pid_t>(pid), SIGTERM);
  pclose(out);
}

TEST(ListenerTest, ConnectionsAreNoListener) {
  int port = 0;
  int client = socket(AF_INET, SOCK_STREAM, 0);
  {
    Listener ours;
    port = ours.port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // The listener is closed; the accepted-but-unclaimed and the client side remain.
  EXPECT_EQ(get_listening_pid(port), std::nullopt);
  close(client);
}

}  // namespace
