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

bool is_project_server_process(long pid, const std::string& project_dir_text) {
  return is_project_server_command_line(get_process_command_line(pid), project_dir_text);
}

std::vector<long> get_project_server_pids(const std::string& project_dir_text) {
  const auto output = run_powershell(server_scan_query());
  if (!output) return {};
  return parse_project_server_scan(split_lines(*output), project_dir_text);
}

void terminate_process_tree(long pid, std::chrono::milliseconds limit) {
  run_tool_silently("taskkill", {"/PID", std::to_string(pid), "/T", "/F"}, limit);
}
