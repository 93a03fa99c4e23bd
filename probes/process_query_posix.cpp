// Linux: the processes' arguments and folders under /proc, read as they are
// (no quoting to undo), and signals. Only processes of the user the launcher runs as
// are looked at: another user's process is none of this launcher's business, even
// where root could end it.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "probes/process_table.h"
#include "probes/server_match.h"

// The arguments joined by blanks, as ps shows them.
std::string get_process_command_line(long pid) {
  std::string line;
  for (const auto& arg : process_arguments(pid)) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

namespace {

// What a lookup that could not read a process says: nothing, unless it has ended.
std::optional<bool> unknown_unless_gone(long pid) {
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return std::nullopt;
}

}  // namespace

std::optional<bool> project_server_check(long pid, const ProjectFolder& folder) {
  const auto owned = owner_is_this_user(pid);
  if (!owned) return unknown_unless_gone(pid);
  if (!*owned) return false;
  const auto args = read_process_arguments(pid);
  if (!args) return unknown_unless_gone(pid);
  const auto script = python_script(*args);
  if (!script) return false;  // a kernel thread too, or a process ended since
  const auto in_folder = project_script_check(pid, *script, folder);
  if (!in_folder) return unknown_unless_gone(pid);
  return in_folder;
}

bool is_project_server_process(long pid, const ProjectFolder& folder) {
  return project_server_check(pid, folder).value_or(false);
}

std::vector<long> get_project_server_pids(const ProjectFolder& folder) {
  // A process that could not be read is asked again for a moment: a read may fail once
  // (a descriptor short) and the instance would be missed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::vector<long> pids;
  std::vector<long> unknown;
  for (const auto& entry : read_process_table_until_complete(deadline)) {
    // An ended process that waits to be reaped holds nothing any more.
    if (entry.state == 'Z' || entry.state == 'X') continue;
    const auto is_server = project_server_check(entry.pid, folder);
    if (!is_server) unknown.push_back(entry.pid);
    if (is_server.value_or(false)) pids.push_back(entry.pid);
  }
  while (!unknown.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::erase_if(unknown, [&](long pid) {
      const auto is_server = project_server_check(pid, folder);
      if (is_server.value_or(false)) pids.push_back(pid);
      return is_server.has_value();
    });
  }
  return pids;
}

void terminate_process_trees(const std::vector<long>& pids,
                             std::chrono::steady_clock::time_point deadline) {
  // A table that misses a process would leave it running: it is read again for a
  // moment, within the grace, before the processes are asked to end.
  const auto table = read_process_table_until_complete(
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
  std::vector<ProcessEntry> processes;
  for (const long pid : pids) {
    auto tree = with_descendants(table, pid);
    if (tree.empty()) {
      // Recognised a moment ago, yet missing from the table: a read that failed is no
      // reason to leave it running. Asked by its PID, its own entry read once more, or
      // failing that, known by its PID alone, unless it is gone.
      if (const auto own = read_process(pid)) {
        tree.push_back(*own);
      } else if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
        tree.push_back(ProcessEntry{pid, 0, 0, 0, 0});
      }
    }
    for (const auto& entry : tree) {
      const auto same = [&](const ProcessEntry& e) { return e.pid == entry.pid; };
      if (std::none_of(processes.begin(), processes.end(), same)) processes.push_back(entry);
    }
  }
  end_processes(processes, deadline);
}

void terminate_process_tree(long pid, std::chrono::milliseconds limit) {
  terminate_process_trees({pid}, std::chrono::steady_clock::now() + limit);
}

bool process_runs(long pid) {
  if (const auto entry = read_process(pid)) return entry->state != 'Z' && entry->state != 'X';
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void end_project_servers(long known_pid, const ProjectFolder& folder,
                         std::chrono::steady_clock::time_point deadline) {
  // Every instance is asked at once and all share one grace: the window is held no
  // longer for two of them than for one.
  std::vector<long> pids{known_pid};
  for (const long pid : get_project_server_pids(folder)) {
    if (pid != known_pid) pids.push_back(pid);
  }
  terminate_process_trees(pids, deadline);
}
