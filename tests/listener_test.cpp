#include "probes/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "netstat_cases.h"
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
