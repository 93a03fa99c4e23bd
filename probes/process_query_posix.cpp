// Command lines are only read through PowerShell, so no process of another system is
// ever recognised as the project's server, and nothing is scanned or ended here.
#include "probes/server_match.h"

std::string get_process_command_line(long /*pid*/) { return {}; }

std::vector<long> get_project_server_pids(const std::string& /*project_dir_text*/) { return {}; }

void terminate_process_tree(long /*pid*/, std::chrono::milliseconds /*limit*/) {}
