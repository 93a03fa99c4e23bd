#include <windows.h>

#include <atomic>
#include <chrono>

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

using Clock = std::chrono::steady_clock;

DWORD milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// The exit code, or none when the tool is still running at `deadline`; it is killed
// then, and not waited for.
std::optional<DWORD> wait_for_exit(HANDLE process, Clock::time_point deadline) {
  if (WaitForSingleObject(process, milliseconds_left(deadline)) != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    return std::nullopt;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process, &code)) return 1;
  return code;
}

// A pipe whose read end can be waited on with a time limit (overlapped), and whose
// write end, for the tool, is an ordinary one. Neither end is inheritable.
bool create_pipe(OwnedHandle& reader, OwnedHandle& writer) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\vaskel-tool-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++serial);
  reader = OwnedHandle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!reader.valid()) return false;
  writer = OwnedHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  return writer.valid();
}

// Everything written to `reader` until every write end is closed; none when that
// has not happened by `deadline`. A read of zero bytes (a writer's empty write) is
// not the end.
std::optional<std::string> read_until_closed(HANDLE reader, Clock::time_point deadline) {
  const OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (;;) {
    OVERLAPPED request{};
    request.hEvent = event.get();
    if (!ReadFile(reader, buffer, sizeof buffer, nullptr, &request)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return output;
      if (error != ERROR_IO_PENDING) return std::nullopt;
      if (WaitForSingleObject(event.get(), milliseconds_left(deadline)) != WAIT_OBJECT_0) {
        // The buffer must outlive the read: cancel it and see it finish.
        CancelIoEx(reader, &request);
        DWORD ignored = 0;
        GetOverlappedResult(reader, &request, &ignored, TRUE);
        return std::nullopt;
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(reader, &request, &n, FALSE)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return output;
      return std::nullopt;
    }
    output.append(buffer, n);
  }
}

}  // namespace

std::optional<std::string> run_hidden_tool(const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  OwnedHandle reader;
  OwnedHandle writer;
  if (!create_pipe(reader, writer)) return std::nullopt;
  const auto child = start_tool(tool, args, writer.get());
  const auto deadline = Clock::now() + limit;
  // Our write end must go, or the pipe would never be seen closed.
  writer.reset();
  if (!child) return std::nullopt;

  const auto output = read_until_closed(reader.get(), deadline);
  const auto code = wait_for_exit(child->process.get(), output ? deadline : Clock::now());
  if (!output || code != 0u) return std::nullopt;
  return output;
}

void run_tool_silently(const std::string& tool, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  // Counted from the call: finding and starting the tool take time too.
  const auto deadline = Clock::now() + limit;
  const auto child = start_tool(tool, args, nullptr);
  if (child) wait_for_exit(child->process.get(), deadline);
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
