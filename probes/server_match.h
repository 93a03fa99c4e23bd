// Recognising this project's server among the machine's processes by command line,
// and ending such servers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "probes/tool_run.h"

// A program run with `args` (program first) is a server of the project in
// `project_dir_text` when it is a Python interpreter and the script it runs is
// run_prod.py or main.py in that folder or below it, letter case aside. A program that
// merely names the script (an editor that has it open, IDLE, "python -m flask --app
// ...") is no server. A relative script path counts only against `working_dir`, the
// process's working folder, where the system tells it (Linux); else it says nothing of
// the folder.
bool is_project_server_arguments(const std::vector<std::string>& args,
                                 const std::string& project_dir_text,
                                 const std::string& working_dir = "");

// The same for a Windows command line, split as the C runtime splits it.
bool is_project_server_command_line(const std::string& command_line,
                                    const std::string& project_dir_text);

// The PIDs of the scan's "PID|command line" lines whose command line passes the match,
// in output order.
std::vector<long> parse_project_server_scan(const std::vector<std::string>& lines,
                                            const std::string& project_dir_text);

// The PowerShell command texts. Each first makes PowerShell write UTF-8, since
// redirected output otherwise comes in the console code page.
std::string command_line_query(long pid);
std::string server_scan_query();

// The full command line of a process (Windows); empty where the system does not tell.
std::string get_process_command_line(long pid);

// Whether a process of the user this program runs as is a server of the project: by
// its command line on Windows, by its arguments and working folder under /proc on
// Linux.
bool is_project_server_process(long pid, const std::string& project_dir_text);
// The same; none when the system does not tell (the process's owner, arguments or
// folder could not be read, the query could not run), so that it is asked again later.
std::optional<bool> project_server_check(long pid, const std::string& project_dir_text);

// Every process of this user that is a server of the project, in the order the system
// lists them.
std::vector<long> get_project_server_pids(const std::string& project_dir_text);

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
void end_project_servers(long known_pid, const std::string& project_dir_text,
                         std::chrono::steady_clock::time_point deadline);
