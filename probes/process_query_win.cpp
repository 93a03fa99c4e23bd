#include <windows.h>

#include <algorithm>

#include "probes/server_match.h"
#include "probes/text.h"
#include "probes/tool_run.h"

namespace {

std::optional<std::string> run_powershell(const std::string& command) {
  const auto output = run_hidden_tool("powershell", {"-NoProfile", "-Command", command});
  if (!output) return std::nullopt;
  const std::string_view text = without_utf8_bom(*output);
  if (drop_invalid_utf8(text).size() == text.size()) return std::string(text);
  // PowerShell in Constrained Language Mode (managed PCs) refuses to switch its output
  // to UTF-8 and writes in the console's OEM code page, where "Á" is one byte that is
  // no UTF-8: a folder named with it would never be recognised.
  return oem_to_utf8(std::string(text));
}

}  // namespace

std::string get_process_command_line(long pid) {
  const auto output = run_powershell(command_line_query(pid));
  return output ? trim(*output) : std::string();
}

std::optional<bool> project_server_check(long pid, const ProjectFolder& folder) {
  // A query that ran and printed nothing: the process has ended or does not disclose
  // its command line; asking again would say the same.
  const auto output = run_powershell(command_line_query(pid));
  if (!output) return std::nullopt;
  return is_project_server_command_line(trim(*output), folder);
}

bool is_project_server_process(long pid, const ProjectFolder& folder) {
  return project_server_check(pid, folder).value_or(false);
}

std::vector<long> get_project_server_pids(const ProjectFolder& folder) {
  const auto output = run_powershell(server_scan_query());
  if (!output) return {};
  return parse_project_server_scan(split_lines(*output), folder);
}

void terminate_process_tree(long pid, std::chrono::milliseconds limit) {
  run_tool_silently("taskkill", {"/PID", std::to_string(pid), "/T", "/F"}, limit);
}

void terminate_process_trees(const std::vector<long>& pids,
                             std::chrono::steady_clock::time_point deadline) {
  if (pids.empty()) return;
  // One taskkill for them all: each run of it takes its own start-up time. Its /F
  // ends them at once, so a grace spent already still leaves it a moment to run.
  std::vector<std::string> args;
  for (const long pid : pids) {
    args.push_back("/PID");
    args.push_back(std::to_string(pid));
  }
  args.push_back("/T");
  args.push_back("/F");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  run_tool_silently("taskkill", args, std::max(left, std::chrono::milliseconds(1000)));
}

bool process_runs(long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

void end_project_servers(long known_pid, const ProjectFolder& folder,
                         std::chrono::steady_clock::time_point deadline) {
  // The known server first: a scan through a PowerShell that is slow to start, or
  // hangs, must not keep it running.
  terminate_process_trees({known_pid}, deadline);
  Sleep(500);
  std::vector<long> rest;
  for (const long pid : get_project_server_pids(folder)) {
    if (pid != known_pid) rest.push_back(pid);
  }
  terminate_process_trees(rest, deadline);
}
