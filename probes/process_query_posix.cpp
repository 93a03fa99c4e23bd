// Linux: the processes' arguments and working folders under /proc, read as they are
// (no quoting to undo), and signals. Only processes of the user the launcher runs as
// are looked at: another user's process is none of this launcher's business, even
// where root could end it.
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

bool is_project_server_process(long pid, const std::string& project_dir_text) {
  if (!owned_by_this_user(pid)) return false;
  return is_project_server_arguments(process_arguments(pid), project_dir_text,
                                     process_working_dir(pid));
}

std::vector<long> get_project_server_pids(const std::string& project_dir_text) {
  std::vector<long> pids;
  for (const auto& entry : read_process_table()) {
    // An ended process that waits to be reaped holds nothing any more.
    if (entry.state == 'Z' || entry.state == 'X') continue;
    if (is_project_server_process(entry.pid, project_dir_text)) pids.push_back(entry.pid);
  }
  return pids;
}

void terminate_process_tree(long pid, std::chrono::milliseconds limit) {
  end_processes(with_descendants(read_process_table(), pid), limit);
}
