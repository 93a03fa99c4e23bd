#include "probes/listener.h"

#include <charconv>

#include "probes/text.h"
#include "probes/tool_run.h"

namespace {

// Translated netstat says ESCUTANDO, ABHÖREN, ESCUCHANDO; the foreign address of a
// listening socket is the same everywhere.
bool is_listening(const std::string& foreign_address, const std::string& state) {
  return to_upper_ascii(state) == "LISTENING" || foreign_address == "0.0.0.0:0" ||
         foreign_address == "[::]:0";
}

}  // namespace

std::optional<long> find_listening_pid(const std::vector<std::string>& netstat_lines, int port) {
  const std::string port_suffix = ":" + std::to_string(port);
  for (const auto& line : netstat_lines) {
    const auto fields = split_fields(line);
    if (fields.size() < 5) continue;
    const std::string& local = fields[1];
    const std::string& pid_text = fields[4];
    if (!is_listening(fields[2], fields[3]) || !ends_with(local, port_suffix) ||
        !is_decimal_digits(pid_text)) {
      continue;
    }
    long pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error == std::errc()) return pid;
  }
  return std::nullopt;
}

std::optional<long> get_listening_pid(int port) {
  const auto output = run_hidden_tool("netstat", {"-ano", "-p", "TCP"});
  if (!output) return std::nullopt;
  return find_listening_pid(split_lines(oem_to_utf8(*output)), port);
}
