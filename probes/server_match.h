// Recognising this project's server among the machine's processes by command line,
// and ending such servers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "probes/tool_run.h"

// A command line belongs to a server of the project in `project_dir_text` when its
// program is a Python interpreter and the script it runs is run_prod.py or main.py in
// that folder or below it, letter case aside. A program that merely names the script
// (an editor that has it open, IDLE, "python -m flask --app ...") is no server, nor is
// a relative script path, which says nothing of the folder.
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

// The full command line of a process; empty where the system does not tell (and on
// systems other than Windows, where nothing is run).
std::string get_process_command_line(long pid);

bool is_project_server_process(long pid, const std::string& project_dir_text);

// Every process whose command line passes the match; empty off Windows.
std::vector<long> get_project_server_pids(const std::string& project_dir_text);

// Ends a process and its descendants with taskkill, given up after `limit`; failures
// pass silently.
void terminate_process_tree(long pid, std::chrono::milliseconds limit = kToolTimeLimit);
