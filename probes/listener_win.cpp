#include "probes/listener.h"
#include "probes/text.h"
#include "probes/tool_run.h"

PortListener get_port_listener(int port) {
  const auto output = run_hidden_tool("netstat", {"-ano", "-p", "TCP"});
  if (!output) return {};
  const auto pid = find_listening_pid(split_lines(oem_to_utf8(*output)), port);
  return {pid.has_value(), pid};
}
