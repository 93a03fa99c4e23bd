#include "probes/listener.h"

#include <algorithm>
#include <charconv>

#include "probes/text.h"

namespace {

// Translated netstat says ESCUTANDO, ABHÖREN, ESCUCHANDO; the foreign address of a
// listening socket is the same everywhere.
bool is_listening(const std::string& foreign_address, const std::string& state) {
  return to_upper_ascii(state) == "LISTENING" || foreign_address == "0.0.0.0:0" ||
         foreign_address == "[::]:0";
}

// The whole of `text` as a number in `base`; none for anything else, empty included.
std::optional<unsigned long> whole_number(std::string_view text, int base) {
  unsigned long value = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value, base);
  if (text.empty() || error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<long> find_listening_pid(const std::vector<std::string>& netstat_lines, int port) {
  // Appended rather than built with operator+, which GCC 12 at -O3 warns about
  // (-Wrestrict) in its own string code.
  std::string port_suffix = ":";
  port_suffix += std::to_string(port);
  for (const auto& line : netstat_lines) {
    const auto fields = split_fields(line);
    if (fields.size() < 5) continue;
    const std::string& local = fields[1];
    const std::string& pid_text = fields[4];
    if (!is_listening(fields[2], fields[3]) || !ends_with(local, port_suffix) ||
        !is_decimal_digits(pid_text)) {
      continue;
    }
    long pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error == std::errc()) return pid;
  }
  return std::nullopt;
}

std::vector<unsigned long> find_listening_inodes(const std::vector<std::string>& proc_net_lines,
                                                 int port) {
  std::vector<unsigned long> inodes;
  for (const auto& line : proc_net_lines) {
    // sl, local address:port and remote address:port in hex, state, ..., inode (10th)
    const auto fields = split_fields(line);
    if (fields.size() < 10 || to_upper_ascii(fields[3]) != "0A") continue;
    const std::string& local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto local_port = whole_number(std::string_view(local).substr(colon + 1), 16);
    if (!local_port || *local_port != static_cast<unsigned long>(port)) continue;
    // Inode 0: a socket no descriptor holds any more.
    const auto inode = whole_number(fields[9], 10);
    if (inode && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

std::optional<std::vector<PidRange>> pids_handed_out_below(long pid, const PidCounters& then,
                                                           const PidCounters& now) {
  constexpr long restart = 300;
  if (now.pid_max != then.pid_max || now.forks < then.forks) return std::nullopt;
  const auto forks = static_cast<long long>(now.forks - then.forks);
  const auto free_at_least = static_cast<long long>(now.pid_max) - restart -
                             3 * (static_cast<long long>(then.tasks) + forks);
  if (forks >= free_at_least) return std::nullopt;
  std::vector<PidRange> ranges;
  const auto add = [&](long first, long last) {
    last = std::min(last, pid - 1);
    if (first <= last) ranges.push_back({first, last});
  };
  if (now.last_pid >= then.last_pid) {
    add(then.last_pid + 1, now.last_pid);
  } else {
    add(restart, now.last_pid);
    add(then.last_pid + 1, now.pid_max - 1);
  }
  return ranges;
}

std::optional<long> get_listening_pid(int port) { return get_port_listener(port).pid; }
