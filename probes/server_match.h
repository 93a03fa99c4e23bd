// Recognising this project's server among the machine's processes by the script it
// runs, and ending such servers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "probes/tool_run.h"

// The project folder as the match compares it. Resolved by the file system once, at
// start-up: every recognition compares against it.
struct ProjectFolder {
  std::string text;  // as the launcher names it
  // Where the file system finds it. Where it cannot tell: on Linux the text itself,
  // on Windows empty, and the text alone counts.
  std::string resolved;
};
ProjectFolder project_folder(const std::string& text);

// The script a Python interpreter started with `args` (program first) runs, read past
// its options as Python reads them; none for another program (an editor that has the
// script open), or Python running code given with -c, a module (-m, so IDLE and
// "python -m flask --app ...") or standard input.
std::optional<std::string> python_script(const std::vector<std::string>& args);

// A process is a server of the project when it is Python running run_prod.py or
// main.py that lies in the project folder or a folder below it, where the process
// itself would open that script.

// Linux: whether `script`, as the process `pid` gave it to Python, names such a
// script: a relative path taken from the process's working folder, the whole path
// inside its root folder, ".", ".." and links resolved by the file system, the folders
// compared whole and in their letter case. False where the path leads nowhere (the
// file gone, no permission); none where the process's folders cannot be read now or
// the system is short of something, so that it is asked again.
std::optional<bool> project_script_check(long pid, const std::string& script,
                                         const ProjectFolder& folder);

// Windows: whether a command line, split as the C runtime splits it, runs such a
// script. Letter case aside; "." and ".." in the script's absolute path resolved as
// Windows resolves them, without the file system; a relative path names no place, no
// working folder being known. Where that finds the script outside, the folder holding
// it is resolved by the file system, so that a junction, a substituted drive or a
// short (8.3) name leading into the project folder counts.
bool is_project_server_command_line(const std::string& command_line, const ProjectFolder& folder);

// Windows: the PIDs of the scan's "PID|command line" lines whose command line passes
// the match, in output order.
std::vector<long> parse_project_server_scan(const std::vector<std::string>& lines,
                                            const ProjectFolder& folder);

// The PowerShell command texts. Each first makes PowerShell write UTF-8, since
// redirected output otherwise comes in the console code page.
std::string command_line_query(long pid);
std::string server_scan_query();

// The full command line of a process (Windows); empty where the system does not tell.
std::string get_process_command_line(long pid);

// Whether a process of the user this program runs as is a server of the project: by
// its command line on Windows, by its arguments and folders under /proc on Linux.
bool is_project_server_process(long pid, const ProjectFolder& folder);
// The same; none when the system does not tell (the process's owner, arguments or
// folder could not be read, the query could not run), so that it is asked again later.
std::optional<bool> project_server_check(long pid, const ProjectFolder& folder);

// Every process of this user that is a server of the project, in the order the system
// lists them.
std::vector<long> get_project_server_pids(const ProjectFolder& folder);

// Whether the process `pid` still runs; true as well where the system does not tell.
bool process_runs(long pid);

// Ends a process and its descendants. On Windows with taskkill /T /F, given up after
// `limit`; on Linux each is asked to end (SIGTERM) and what is left after `limit` is
// killed. Failures pass silently.
void terminate_process_tree(long pid, std::chrono::milliseconds limit = kToolTimeLimit);

// Ends the processes and their descendants all at once, given up (Windows) or killed
// (Linux) at `deadline`: one shared grace, however many there are.
void terminate_process_trees(const std::vector<long>& pids,
                             std::chrono::steady_clock::time_point deadline);

// Ends the servers of the project started by other means: `known_pid`, which the
// status check recognised, and every other one the scan finds, each with its
// descendants. On Windows the known one first, at once, whatever the scan takes; the
// rest after 0.5 s and the scan, with one taskkill. On Linux all are asked at once and
// share the grace until `deadline`; the known PID is asked to end even where the
// process table misses it.
void end_project_servers(long known_pid, const ProjectFolder& folder,
                         std::chrono::steady_clock::time_point deadline);
