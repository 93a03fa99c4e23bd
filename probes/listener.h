// Which process listens on a TCP port: netstat's table on Windows; on Linux the
// kernel's own listening sockets (sock_diag, or the tables under /proc) and the
// processes' descriptors.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The PID of the first line of `netstat -ano -p TCP` output that listens on `port`.
// A line listens when its state is LISTENING, or when its foreign address is the
// wildcard netstat writes for listening sockets in every language.
std::optional<long> find_listening_pid(const std::vector<std::string>& netstat_lines, int port);

// The socket inodes of the listening lines (state 0A) on `port` of /proc/net/tcp or
// /proc/net/tcp6 text, in table order.
std::vector<unsigned long> find_listening_inodes(const std::vector<std::string>& proc_net_lines,
                                                 int port);

// What Linux tells of the PIDs it has handed out (/proc/loadavg, /proc/stat,
// /proc/sys/kernel/pid_max): enough to know that every process made since an earlier
// reading has a PID handed out after the last one then.
struct PidCounters {
  long last_pid = 0;             // the PID handed out last, in this namespace
  long tasks = 0;                // processes and threads, the whole machine's
  unsigned long long forks = 0;  // processes and threads made since boot, ditto
  long pid_max = 0;              // PIDs are handed out below this, then again from low
};

// PIDs from `first` to `last`, both included.
struct PidRange {
  long first = 0;
  long last = 0;
  bool operator==(const PidRange&) const = default;
};

// The PIDs below `pid` that may have been handed out between the readings `then` and
// `now`, lowest first; none when that cannot be told. The allocator hands out the
// lowest free PID above the last one and, past pid_max, starts again at 300. A full
// round would bring last_pid back above its old value; it needs a fork for every PID it
// passes that no process, group or session holds, of which there are at most three
// per task, and the count of forks rules it out.
std::optional<std::vector<PidRange>> pids_handed_out_below(long pid, const PidCounters& then,
                                                           const PidCounters& now);

// What listens on a port. A listener may be there while its process cannot be seen:
// on Linux one of another user (a system service, Docker's proxy) or hidden by /proc's
// hidepid. netstat on Windows names the process of every listener.
struct PortListener {
  bool listening = false;
  std::optional<long> pid;  // of the first listener, where it can be seen
};

// Nothing listening when the lookup fails.
PortListener get_port_listener(int port);

// The PID of the first listener on `port`; none when nothing listens, when the
// listener's process cannot be seen, or when the lookup fails.
std::optional<long> get_listening_pid(int port);
