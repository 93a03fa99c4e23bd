#include "probes/server_match.h"

#include <charconv>

#include "probes/text.h"

namespace {

const char kUtf8Output[] =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

}  // namespace

bool is_project_server_command_line(const std::string& command_line,
                                    const std::string& project_dir_text) {
  if (project_dir_text.empty()) return false;
  const std::string line = to_lower(command_line);
  if (line.find(to_lower(project_dir_text)) == std::string::npos) return false;
  return line.find("run_prod.py") != std::string::npos || line.find("main.py") != std::string::npos;
}

std::vector<long> parse_project_server_scan(const std::vector<std::string>& lines,
                                            const std::string& project_dir_text) {
  std::vector<long> pids;
  for (const auto& line : lines) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    if (!is_project_server_command_line(line.substr(bar + 1), project_dir_text)) continue;
    const std::string pid_text = trim(std::string_view(line).substr(0, bar));
    if (!is_decimal_digits(pid_text)) continue;
    long pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error == std::errc()) pids.push_back(pid);
  }
  return pids;
}

std::string command_line_query(long pid) {
  return kUtf8Output + std::string("Get-CimInstance Win32_Process -Filter \"ProcessId = ") +
         std::to_string(pid) + "\" | Select-Object -ExpandProperty CommandLine";
}

std::string server_scan_query() {
  return kUtf8Output + std::string(
                           "Get-CimInstance Win32_Process | Where-Object { $_.CommandLine } | "
                           "ForEach-Object { \"$($_.ProcessId)|$($_.CommandLine)\" }");
}

bool is_project_server_process(long pid, const std::string& project_dir_text) {
  return is_project_server_command_line(get_process_command_line(pid), project_dir_text);
}
