#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "probes/listener.h"
#include "probes/process_table.h"
#include "probes/text.h"

namespace {

// The lines of a /proc/net table; none when the table is missing (no IPv6, say) or
// cannot be read.
std::vector<std::string> read_table(const char* path) {
  const auto text = read_proc_file(path);
  return text ? split_lines(*text) : std::vector<std::string>();
}

// For each wanted inode, the lowest PID with a descriptor on it. Processes whose
// descriptors this user may not read are passed over.
std::map<unsigned long, long> socket_holders(const std::vector<unsigned long>& inodes) {
  std::map<unsigned long, long> holders;
  for (const long pid : process_ids()) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view text(target, static_cast<size_t>(n));
      constexpr std::string_view prefix = "socket:[";
      if (text.substr(0, prefix.size()) != prefix || text.back() != ']') continue;
      unsigned long inode = 0;
      const auto digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (error != std::errc() || end != digits.data() + digits.size()) continue;
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const auto [it, added] = holders.emplace(inode, pid);
      if (!added) it->second = std::min(it->second, pid);
    }
    closedir(fds);
  }
  return holders;
}

}  // namespace

PortListener get_port_listener(int port) {
  auto inodes = find_listening_inodes(read_table("/proc/net/tcp"), port);
  const auto inodes6 = find_listening_inodes(read_table("/proc/net/tcp6"), port);
  inodes.insert(inodes.end(), inodes6.begin(), inodes6.end());
  if (inodes.empty()) return {};  // the common case: no process scan
  const auto holders = socket_holders(inodes);
  for (const auto inode : inodes) {
    if (const auto it = holders.find(inode); it != holders.end()) return {true, it->second};
  }
  // The kernel lists a listener whose descriptors this user may not read.
  return {true, std::nullopt};
}
