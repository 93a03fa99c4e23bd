#include <windows.h>

#include "probes/find_program.h"
#include "probes/quote.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"

namespace {

// Starts `tool` with standard output on `output` (or NUL when null) and standard
// input and error on NUL.
std::optional<StartedChild> start_tool(const std::string& tool,
                                       const std::vector<std::string>& args, HANDLE output) {
  const auto program = find_program(tool);
  if (!program) return std::nullopt;
  std::vector<std::string> argv{to_utf8(program->wstring())};
  argv.insert(argv.end(), args.begin(), args.end());
  const OwnedHandle null_device = open_null_device();
  ChildSetup setup;
  setup.std_input = null_device.get();
  setup.std_output = output != nullptr ? output : null_device.get();
  setup.std_error = null_device.get();
  DWORD error = 0;
  return start_hidden_child(program->wstring(), to_wide(build_command_line(argv)), setup, error);
}

DWORD wait_for_exit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process, &code)) return 1;
  return code;
}

}  // namespace

std::optional<std::string> run_hidden_tool(const std::string& tool,
                                           const std::vector<std::string>& args) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return std::nullopt;
  OwnedHandle reader(read_end);
  OwnedHandle writer(write_end);
  const auto child = start_tool(tool, args, writer.get());
  // Our write end must go, or the read below would never see the end of the output.
  writer.reset();
  if (!child) return std::nullopt;

  std::string output;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    output.append(buffer, n);
  }
  if (wait_for_exit(child->process.get()) != 0) return std::nullopt;
  return output;
}

void run_tool_silently(const std::string& tool, const std::vector<std::string>& args) {
  const auto child = start_tool(tool, args, nullptr);
  if (child) wait_for_exit(child->process.get());
}

std::string oem_to_utf8(const std::string& bytes) {
  if (bytes.empty()) return {};
  // Without MB_ERR_INVALID_CHARS a byte the code page lacks becomes its default
  // character instead of failing the whole conversion.
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
  return to_utf8(wide);
}
