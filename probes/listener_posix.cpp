#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include "probes/listener.h"
#include "probes/process_table.h"
#include "probes/sock_diag.h"
#include "probes/text.h"

namespace {

// The lines of a /proc/net table; none when the table is missing (no IPv6, say) or
// cannot be read.
std::vector<std::string> read_table(const char* path) {
  const auto text = read_proc_file(path);
  return text ? split_lines(*text) : std::vector<std::string>();
}

// The inodes of the port's listening sockets, IPv4's first: from sock_diag, or where
// netlink cannot be had from the /proc tables, which tell the same in the same order at
// a cost that grows with every socket of the machine.
std::vector<unsigned long> listening_inodes(int port) {
  if (auto inodes = sock_diag_listening_inodes(port)) return std::move(*inodes);
  auto inodes = find_listening_inodes(read_table("/proc/net/tcp"), port);
  const auto inodes6 = find_listening_inodes(read_table("/proc/net/tcp6"), port);
  inodes.insert(inodes.end(), inodes6.begin(), inodes6.end());
  return inodes;
}

// The socket inode a descriptor link names ("socket:[12345]"); none for anything else.
std::optional<unsigned long> socket_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.substr(0, prefix.size()) != prefix || link.back() != ']') return std::nullopt;
  unsigned long inode = 0;
  const auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

// What one process's descriptors tell.
struct Descriptors {
  enum class Outcome { seen, unseen, failed } outcome = Outcome::failed;
  std::vector<unsigned long> sockets;  // the inodes of its sockets, when read
};

// The sockets `pid` holds. A process that ended, or whose descriptors this user may not
// read, is unseen: a later look sees the same. Anything else that goes wrong (no
// descriptor left, no memory) is a failure. The sockets that could be read are there
// in every case.
Descriptors read_descriptors(long pid) {
  Descriptors found;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (fds == nullptr) {
    if (errno == ENOENT || errno == ESRCH || errno == EACCES)
      found.outcome = Descriptors::Outcome::unseen;
    return found;
  }
  found.outcome = Descriptors::Outcome::seen;
  for (;;) {
    errno = 0;
    const dirent* fd = readdir(fds);
    if (fd == nullptr) {
      // Listing the descriptors of a process that has just ended fails with ENOENT.
      if (errno == ENOENT || errno == ESRCH) {
        found.outcome = Descriptors::Outcome::unseen;
      } else if (errno != 0) {
        found.outcome = Descriptors::Outcome::failed;
      }
      break;
    }
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fd_dir + "/" + fd->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      // A descriptor closed since the listing holds nothing; one this user may not read
      // (a process may hold a few, as a container's first process does) is not seen at
      // the next look either.
      if (errno == EACCES && found.outcome == Descriptors::Outcome::seen) {
        found.outcome = Descriptors::Outcome::unseen;
      } else if (errno != ENOENT && errno != EACCES) {
        found.outcome = Descriptors::Outcome::failed;
      }
      continue;
    }
    if (const auto inode = socket_inode(std::string_view(target, static_cast<size_t>(n)))) {
      found.sockets.push_back(*inode);
    }
  }
  closedir(fds);
  return found;
}

// For each wanted inode, the lowest PID with a descriptor on it. Processes whose
// descriptors this user may not read are passed over. `complete` tells whether every
// process that could be listed was read or is unseen for good.
std::map<unsigned long, long> socket_holders(const std::vector<unsigned long>& inodes,
                                             bool& complete) {
  std::map<unsigned long, long> holders;
  for (const long pid : process_ids(&complete)) {
    const auto descriptors = read_descriptors(pid);
    if (descriptors.outcome == Descriptors::Outcome::failed) complete = false;
    for (const auto inode : descriptors.sockets) {
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const auto [it, added] = holders.emplace(inode, pid);
      if (!added) it->second = std::min(it->second, pid);
    }
  }
  return holders;
}

std::optional<long> leading_number(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::optional<PidCounters> read_pid_counters() {
  // PIDs under /proc count in this process's namespace only when /proc/self is it.
  char self[32];
  const ssize_t n = readlink("/proc/self", self, sizeof self);
  if (n <= 0 || leading_number(std::string_view(self, static_cast<size_t>(n))) != getpid()) {
    return std::nullopt;
  }
  PidCounters counters;
  // "0.10 0.05 0.01 1/183 14030": running/all tasks, then the last PID.
  const auto load = read_proc_file("/proc/loadavg");
  if (!load) return std::nullopt;
  const auto fields = split_fields(*load);
  if (fields.size() < 5) return std::nullopt;
  const auto slash = fields[3].find('/');
  const auto tasks = slash == std::string::npos
                         ? std::nullopt
                         : leading_number(std::string_view(fields[3]).substr(slash + 1));
  const auto last_pid = leading_number(fields[4]);
  const auto pid_max_text = read_proc_file("/proc/sys/kernel/pid_max");
  const auto pid_max = pid_max_text ? leading_number(*pid_max_text) : std::nullopt;
  const auto stat = read_proc_file("/proc/stat");
  if (!tasks || !last_pid || !pid_max || !stat) return std::nullopt;
  counters.tasks = *tasks;
  counters.last_pid = *last_pid;
  counters.pid_max = *pid_max;
  for (const auto& line : split_lines(*stat)) {
    const auto words = split_fields(line);
    if (words.size() == 2 && words[0] == "processes") {
      const auto [end, error] =
          std::from_chars(words[1].data(), words[1].data() + words[1].size(), counters.forks);
      if (error != std::errc()) return std::nullopt;
      return counters;
    }
  }
  return std::nullopt;
}

// The lowest PID holding the port's first visible listening socket, as the last full
// look found it, and what tells that it still is.
struct Holder {
  long pid = 0;
  unsigned long long start_time = 0;
  unsigned long inode = 0;
  PidCounters counters;  // read before the processes were last looked at
};

std::mutex holder_lock;
std::optional<Holder> last_holder;

// Whether the answer of a full look, `found`, is still the lowest PID holding `inode`,
// the first listening socket of the port: found holds it; of the processes made since
// its counters, none with a lower PID holds it. An older process of a lower PID held no
// descriptor on it then, and a descriptor reaches another process by a fork or by
// passing; passing it to an older process of a lower PID is not seen here (a server
// hands its socket to workers it starts). A thread of a holder made since shows its
// process's descriptors under its own number: a full look tells.
bool still_holds(const Holder& found, unsigned long inode, const PidCounters& now) {
  constexpr long most_to_ask = 4096;  // beyond, a full look is no dearer
  const auto made = pids_handed_out_below(found.pid, found.counters, now);
  if (found.inode != inode || !made) return false;
  long count = 0;
  for (const auto& range : *made) count += range.last - range.first + 1;
  if (count > most_to_ask) return false;
  const auto process = read_process(found.pid);
  if (!process || process->start_time != found.start_time) return false;
  const auto holds = [inode](const Descriptors& descriptors) {
    return std::find(descriptors.sockets.begin(), descriptors.sockets.end(), inode) !=
           descriptors.sockets.end();
  };
  // Whatever else of its descriptors could not be read: this one is there.
  if (!holds(read_descriptors(found.pid))) return false;
  for (const auto& range : *made) {
    for (long pid = range.first; pid <= range.last; ++pid) {
      const auto descriptors = read_descriptors(pid);
      if (descriptors.outcome == Descriptors::Outcome::failed || holds(descriptors)) return false;
    }
  }
  return true;
}

}  // namespace

PortListener get_port_listener(int port) {
  const auto inodes = listening_inodes(port);
  const std::lock_guard lock(holder_lock);
  if (inodes.empty()) {
    last_holder.reset();
    return {};  // the common case: no process scan
  }
  // Read before any process is looked at: one made later counts as new at the next look.
  const auto counters = read_pid_counters();
  // The process found last time, asked first: the whole scan costs a read of every
  // process's descriptors.
  if (last_holder && counters && still_holds(*last_holder, inodes.front(), *counters)) {
    last_holder->counters = *counters;
    return {true, last_holder->pid};
  }
  last_holder.reset();
  bool complete = true;
  const auto holders = socket_holders(inodes, complete);
  for (const auto inode : inodes) {
    const auto it = holders.find(inode);
    if (it == holders.end()) continue;
    // Kept only from a look that saw every process it could and found the first socket.
    const auto process = read_process(it->second);
    if (complete && counters && process && inode == inodes.front()) {
      last_holder = Holder{it->second, process->start_time, inode, *counters};
    }
    return {true, it->second};
  }
  // The kernel lists a listener whose descriptors this user may not read.
  return {true, std::nullopt};
}
