#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <thread>

#include "probes/process_table.h"
#include "probes/text.h"

namespace {

std::string proc_path(long pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

std::optional<long> as_pid(std::string_view text) {
  if (!is_decimal_digits(text)) return std::nullopt;
  long pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Whether `pid` is known to be gone: there is no process to signal under it.
bool known_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Whether a process that could not be read may be one of this user's: another user's
// may be unreadable for good (/proc mounted with hidepid=1), and is none of ours.
bool may_be_ours(long pid) {
  struct stat info {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid != geteuid()) {
    return false;
  }
  return !known_gone(pid);
}

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
  const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file.fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return text;
}

std::optional<ProcessEntry> read_process(long pid) {
  const auto stat = read_proc_file(proc_path(pid, "stat"));
  if (!stat) return std::nullopt;
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime ...; comm may
  // hold anything, ")" included, up to the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  long session = 0;
  std::string skipped;
  fields >> entry.state >> entry.parent >> entry.group >> session;
  for (int i = 0; i < 15 && fields; ++i) fields >> skipped;
  fields >> entry.start_time;
  if (!fields) return std::nullopt;
  return entry;
}

std::vector<long> process_ids(bool* complete) {
  std::vector<long> pids;
  DIR* proc = opendir("/proc");
  if (complete != nullptr) *complete = proc != nullptr;
  if (proc == nullptr) return pids;
  while (const dirent* item = readdir(proc)) {
    if (const auto pid = as_pid(item->d_name)) pids.push_back(*pid);
  }
  closedir(proc);
  return pids;
}

std::vector<ProcessEntry> read_process_table(bool* complete) {
  std::vector<ProcessEntry> table;
  for (const long pid : process_ids(complete)) {
    if (auto entry = read_process(pid)) {
      table.push_back(*entry);
    } else if (complete != nullptr && may_be_ours(pid)) {
      *complete = false;
    }
  }
  return table;
}

std::vector<ProcessEntry> read_process_table_until_complete(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool complete = true;
    auto table = read_process_table(&complete);
    if (complete || std::chrono::steady_clock::now() >= deadline) return table;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<ProcessEntry> with_descendants(const std::vector<ProcessEntry>& table, long pid) {
  std::vector<ProcessEntry> found;
  for (const auto& entry : table) {
    if (entry.pid == pid) found.push_back(entry);
  }
  if (found.empty()) return found;
  // Breadth first; each process is reached once, parent links forming a tree.
  for (size_t next = 0; next < found.size(); ++next) {
    for (const auto& entry : table) {
      if (entry.parent == found[next].pid && entry.pid != found[next].pid) found.push_back(entry);
    }
  }
  return found;
}

std::optional<bool> owner_is_this_user(long pid) {
  struct stat info {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid == geteuid();
}

bool owned_by_this_user(long pid) { return owner_is_this_user(pid).value_or(false); }

std::optional<std::vector<std::string>> read_process_arguments(long pid) {
  const auto text = read_proc_file(proc_path(pid, "cmdline"));
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> process_arguments(long pid) {
  return read_process_arguments(pid).value_or(std::vector<std::string>());
}

std::optional<std::string> read_process_working_dir(long pid) {
  char target[4096];
  const ssize_t n = readlink(proc_path(pid, "cwd").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

std::string process_working_dir(long pid) { return read_process_working_dir(pid).value_or(""); }

bool still_runs(const ProcessEntry& entry) {
  const auto now = read_process(entry.pid);
  if (!now) return !known_gone(entry.pid);
  // An entry known by its PID alone (start time 0) is whatever runs under that PID.
  return (entry.start_time == 0 || now->start_time == entry.start_time) && now->state != 'Z' &&
         now->state != 'X';
}

void signal_processes(const std::vector<ProcessEntry>& processes, int signal) {
  for (const auto& entry : processes) {
    if (still_runs(entry)) kill(static_cast<pid_t>(entry.pid), signal);
  }
}

bool wait_until_all_ended(const std::vector<ProcessEntry>& processes,
                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::none_of(processes.begin(), processes.end(), still_runs)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void end_processes(const std::vector<ProcessEntry>& processes,
                   std::chrono::steady_clock::time_point deadline) {
  signal_processes(processes, SIGTERM);
  if (wait_until_all_ended(processes, deadline)) return;
  signal_processes(processes, SIGKILL);
  wait_until_all_ended(processes, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

void end_processes(const std::vector<ProcessEntry>& processes, std::chrono::milliseconds grace) {
  end_processes(processes, std::chrono::steady_clock::now() + grace);
}
