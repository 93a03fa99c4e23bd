#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "probes/find_program.h"
#include "probes/quote.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"

namespace {

// A tool running in a job of its own, which ends with the run: whatever the tool
// leaves behind (a child still holding its output) is ended when the handle closes.
struct RunningTool {
  OwnedHandle process;
  OwnedHandle job;
};

OwnedHandle make_tool_job() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    job.reset();
  }
  return job;
}

// Starts `tool` with standard output on `output` (or NUL when null) and standard
// input and error on NUL. Where no job can be had (Windows 7 inside a job), the tool
// runs without one.
std::optional<RunningTool> start_tool(const std::string& tool, const std::vector<std::string>& args,
                                      HANDLE output) {
  const auto program = find_program(tool);
  if (!program) return std::nullopt;
  std::vector<std::string> argv{to_utf8(program->wstring())};
  argv.insert(argv.end(), args.begin(), args.end());
  const OwnedHandle null_device = open_null_device();
  ChildSetup setup;
  setup.std_input = null_device.get();
  setup.std_output = output != nullptr ? output : null_device.get();
  setup.std_error = null_device.get();
  OwnedHandle job = make_tool_job();
  // Suspended until it is in its job, so that nothing it starts is outside.
  setup.suspended = job.valid();
  DWORD error = 0;
  auto child =
      start_hidden_child(program->wstring(), to_wide(build_command_line(argv)), setup, error);
  if (!child) return std::nullopt;
  if (job.valid() && !AssignProcessToJobObject(job.get(), child->process.get())) job.reset();
  if (child->thread.valid() && ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
    // Never left suspended: ended by its handle, else with its job when that closes.
    TerminateProcess(child->process.get(), 1);
    return std::nullopt;
  }
  return RunningTool{std::move(child->process), std::move(job)};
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

// What the tool writes to `reader` until the pipe is closed, or until the tool has
// ended and nothing more waits in the pipe: a process the tool left behind may hold
// the pipe open for good. None when neither has happened by `deadline`, or when the
// output passes kToolOutputLimit. A read of zero bytes (a writer's empty write) is not
// the end.
std::optional<std::string> read_output(HANDLE reader, HANDLE process, Clock::time_point deadline) {
  const OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return std::nullopt;
  std::string output;
  char buffer[4096];
  bool tool_ended = false;
  for (;;) {
    if (tool_ended) {
      DWORD waiting = 0;
      if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &waiting, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return output;
        return std::nullopt;
      }
      if (waiting == 0) return output;
    }
    OVERLAPPED request{};
    request.hEvent = event.get();
    if (!ReadFile(reader, buffer, sizeof buffer, nullptr, &request)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return output;
      if (error != ERROR_IO_PENDING) return std::nullopt;
      const HANDLE signals[2] = {event.get(), process};
      const DWORD woke =
          WaitForMultipleObjects(tool_ended ? 1 : 2, signals, FALSE, milliseconds_left(deadline));
      if (woke != WAIT_OBJECT_0) {
        // The buffer must outlive the read: cancel it and see it finish. It may have
        // been done meanwhile.
        CancelIoEx(reader, &request);
        DWORD n = 0;
        const bool read = GetOverlappedResult(reader, &request, &n, TRUE);
        if (woke != WAIT_OBJECT_0 + 1) return std::nullopt;
        if (read) output.append(buffer, n);
        tool_ended = true;
        continue;
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(reader, &request, &n, FALSE)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return output;
      return std::nullopt;
    }
    if (n > kToolOutputLimit - std::min(output.size(), kToolOutputLimit)) return std::nullopt;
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
  const auto tool_run = start_tool(tool, args, writer.get());
  const auto deadline = Clock::now() + limit;
  // Our write end must go, or the pipe would never be seen closed.
  writer.reset();
  if (!tool_run) return std::nullopt;

  const auto output = read_output(reader.get(), tool_run->process.get(), deadline);
  const auto code = wait_for_exit(tool_run->process.get(), output ? deadline : Clock::now());
  if (!output || code != 0u) return std::nullopt;
  return output;
}

void run_tool_silently(const std::string& tool, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  // Counted from the call: finding and starting the tool take time too.
  const auto deadline = Clock::now() + limit;
  const auto tool_run = start_tool(tool, args, nullptr);
  if (tool_run) wait_for_exit(tool_run->process.get(), deadline);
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
