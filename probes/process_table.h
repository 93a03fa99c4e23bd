// The processes as Linux shows them under /proc: their parent links, their owners and
// their command lines, and ending a set of them. Used by the POSIX probes only.
//
// A process may end between the open and the read of one of its files, a descriptor
// or memory limit may refuse a read: every reader here answers "could not tell"
// rather than failing, and no answer it could not read is taken for "has ended".
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A descriptor closed however the reading ends: also when memory runs out and a
// std::bad_alloc passes through. Keeps errno for the caller.
struct Descriptor {
  int fd;
  ~Descriptor() {
    const int saved = errno;
    if (fd >= 0) close(fd);
    errno = saved;
  }
};

struct ProcessEntry {
  long pid = 0;
  long parent = 0;
  long group = 0;
  char state = 0;                     // 'Z' (ended, not reaped), 'R', 'S', ...
  unsigned long long start_time = 0;  // tells a process from a later one under its PID;
                                      // 0 where it could not be read
};

// The whole content of a file under /proc, read by plain system calls; none when it
// cannot be opened or read, with errno telling why.
std::optional<std::string> read_proc_file(const std::string& path);

// One process; none when it is gone or cannot be read.
std::optional<ProcessEntry> read_process(long pid);

// The PIDs of every process that can be seen, in the order of /proc. `complete`, when
// given, tells whether /proc could be listed.
std::vector<long> process_ids(bool* complete = nullptr);

// Every process that can be seen, in the order of /proc. `complete`, when given, is
// set to false when /proc could not be listed or a process that is still there could
// not be read: a process may then be missing from the table.
std::vector<ProcessEntry> read_process_table(bool* complete = nullptr);

// read_process_table, read again while it is incomplete, until `deadline`.
std::vector<ProcessEntry> read_process_table_until_complete(
    std::chrono::steady_clock::time_point deadline);

// `pid` (when in `table`) and every process below it through parent links.
std::vector<ProcessEntry> with_descendants(const std::vector<ProcessEntry>& table, long pid);

// Whether /proc/PID belongs to the user this program runs as.
bool owned_by_this_user(long pid);
// The same; none when it cannot be told.
std::optional<bool> owner_is_this_user(long pid);

// The process's arguments as it was started with them, program first; empty for a
// kernel thread, an ended process or one that cannot be read.
std::vector<std::string> process_arguments(long pid);
// The same; none when they cannot be read.
std::optional<std::vector<std::string>> read_process_arguments(long pid);

// The process's working folder; empty when it cannot be read.
std::string process_working_dir(long pid);
// The same; none when it cannot be read.
std::optional<std::string> read_process_working_dir(long pid);

// Whether the process may still be the one in `entry`: false only once it is seen to
// have ended (gone, a zombie, or another process under its PID). A process that
// cannot be read counts as still running.
bool still_runs(const ProcessEntry& entry);

// Sends `signal` to each process of `processes` that still_runs.
void signal_processes(const std::vector<ProcessEntry>& processes, int signal);

// Waits until each of `processes` is seen to have ended, up to `deadline`.
bool wait_until_all_ended(const std::vector<ProcessEntry>& processes,
                          std::chrono::steady_clock::time_point deadline);

// Asks each process to end (SIGTERM), waits until `deadline`, kills what it has not
// seen end (SIGKILL) and waits a little for that to take effect.
void end_processes(const std::vector<ProcessEntry>& processes,
                   std::chrono::steady_clock::time_point deadline);
void end_processes(const std::vector<ProcessEntry>& processes, std::chrono::milliseconds grace);
