#include "probes/listener.h"
#include "probes/text.h"
#include "probes/tool_run.h"

std::optional<long> get_listening_pid(int port) {
  const auto output = run_hidden_tool("netstat", {"-ano", "-p", "TCP"});
  if (!output) return std::nullopt;
  return find_listening_pid(split_lines(oem_to_utf8(*output)), port);
}
