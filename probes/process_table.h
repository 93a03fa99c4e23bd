// The processes as Linux shows them under /proc: their parent links, their owners and
// their command lines, and ending a set of them. Used by the POSIX probes only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct ProcessEntry {
  long pid = 0;
  long parent = 0;
  long group = 0;
  char state = 0;                     // 'Z' (ended, not reaped), 'R', 'S', ...
  unsigned long long start_time = 0;  // tells a process from a later one under its PID
};

// One process; none when it is gone or cannot be read.
std::optional<ProcessEntry> read_process(long pid);

// The PIDs of every process that can be seen, in the order of /proc.
std::vector<long> process_ids();

// Every process that can be seen, in the order of /proc.
std::vector<ProcessEntry> read_process_table();

// `pid` (when in `table`) and every process below it through parent links.
std::vector<ProcessEntry> with_descendants(const std::vector<ProcessEntry>& table, long pid);

// Whether /proc/PID belongs to the user this program runs as.
bool owned_by_this_user(long pid);

// The process's arguments as it was started with them, program first; empty for a
// kernel thread, an ended process or one that cannot be read.
std::vector<std::string> process_arguments(long pid);

// The process's working folder; empty when it cannot be read.
std::string process_working_dir(long pid);

// Whether the process is still the one in `entry` and has not ended.
bool still_runs(const ProcessEntry& entry);

// Sends `signal` to each process that is still the one in `processes`.
void signal_processes(const std::vector<ProcessEntry>& processes, int signal);

// Waits until none of `processes` runs any more, up to `deadline`.
bool wait_until_all_ended(const std::vector<ProcessEntry>& processes,
                          std::chrono::steady_clock::time_point deadline);

// Asks each process to end (SIGTERM), gives them `grace`, kills what is left (SIGKILL)
// and waits a little for that to take effect.
void end_processes(const std::vector<ProcessEntry>& processes, std::chrono::milliseconds grace);
