// The server child process and the log file it writes to.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The server log, open for appending and handed to the child as its output.
struct LogFile {
#ifdef _WIN32
  void* handle = nullptr;
#else
  int fd = -1;
#endif
};

// Makes the folder of the log unless it is there; false with the system's description
// of the failure in `error`.
bool make_log_folder(const std::filesystem::path& path, std::string& error);

// Creates the file if missing, never truncates; empty with the system's description
// of the failure in `error`.
std::optional<LogFile> open_log_for_append(const std::filesystem::path& path, std::string& error);
void close_log(LogFile& log);

// A copy of the process environment, kept to build a server's environment from.
struct EnvironmentCopy {
#ifdef _WIN32
  std::wstring block;         // "NAME=value" strings, each ended by a null, as Windows gives them
  unsigned long failure = 0;  // the system's error code when it could not be taken
#else
  std::vector<std::string> entries;  // "NAME=value"
#endif
};

// The process environment as it is now. The launcher takes it before Tcl starts:
// Tcl adds variables for itself (HOME on Windows, when missing) that the server
// must not inherit. Where the system does not give it (Windows), a launch with the
// copy fails with the system's reason.
EnvironmentCopy copy_environment();

// Adds NAME=value to `environment` unless it sets `name` already (in any letter case,
// on Windows).
void set_if_missing(EnvironmentCopy& environment, const std::string& name,
                    const std::string& value);

// Makes the launcher's children its own to wait for: on POSIX, SIGCHLD back to its
// default where the launcher's parent left it ignored. Called once at start.
void take_charge_of_children();

struct ServerChild {
#ifdef _WIN32
  void* process = nullptr;
  unsigned long pid = 0;
  void* job = nullptr;  // the child's job, holding every process started from it; or none
#else
  int pid = -1;
  int pidfd = -1;                            // readable once the child has ended
  std::optional<unsigned long> exit_status;  // known once the child has been reaped
#endif
};

// Starts `program` with `args` hidden, in `working_dir`, with standard output and
// error on `log`, standard input inherited, and `environment` with `env_override`
// set (replacing a variable of that name), nothing else added or removed. The child
// gets no other handle of the launcher's. On POSIX it leads a process group of its
// own, so that its workers can be ended with it; on Windows it starts in a job object
// of its own, which every process started from it joins and none can leave, where
// Windows allows the launcher to make one. Empty when it cannot start, with
// `error` naming the file that failed (the program, as found on the search path when
// given by bare name) followed by ": " and the system's description of the failure.
// A child that started but cannot be let run (on Windows: resumed) is ended before the
// call returns, with taskkill where nothing else ends it; where even that fails, a
// further line of `error` names its PID.
std::optional<ServerChild> launch_server_child(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir, const LogFile& log,
    const EnvironmentCopy& environment, const std::pair<std::string, std::string>& env_override,
    std::string& error);

// Non-blocking test; an ended child is reaped.
bool child_has_ended(ServerChild& child);

// The exit status of a child that child_has_ended found ended; empty before that. On
// POSIX a child ended by a signal gives 128 plus the signal's number, as shells show it.
std::optional<unsigned long> child_exit_status(const ServerChild& child);

// Asks the child and its workers to end, waits until `grace` after the call for them
// (returning as soon as they have ended), then kills what is left. On POSIX that is the
// child's whole process group, which a worker ignoring the request would otherwise keep
// alive, and the killed child is reaped (at most 1 s more). On Windows, where asking
// is ending, it ends the child's job, every process in it, and waits for them within
// the grace; a child without a job is ended with taskkill's /T, as a server started
// by other means, and by its handle, and the call returns right after that kill.
void stop_server_child(ServerChild& child, std::chrono::milliseconds grace);

// Closes the handles of a child that is dropped, ended or not. An ended child is
// reaped; a running one keeps running, with every process started from it.
void release_server_child(ServerChild& child);

std::string child_pid_text(const ServerChild& child);
