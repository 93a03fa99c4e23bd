#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "probes/find_program.h"
#include "probes/quote.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a step of ending a tool run may wait: for a cancelled read to let go of its
// buffer, for the stand-by taskkill to end a tool. The run's own limit is spent by then,
// so these bound what comes after it.
constexpr DWORD kLetGoMs = 2000;

// A tool running in a job of its own, which ends with the run: whatever the tool
// leaves behind (a child still holding its output) is ended when the handle closes.
// Where no job could be had, what it leaves is ended once the run is over
// (leave_nothing), while the tool's handle is still held.
struct RunningTool {
  OwnedHandle process;
  OwnedHandle job;
  DWORD pid = 0;
  // taskkill is never ended with taskkill: one that hangs would only meet another.
  bool is_taskkill = false;
  bool end_tried = false;  // the end sequence runs once per tool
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

std::optional<RunningTool> start_tool(const std::string& tool, const std::vector<std::string>& args,
                                      HANDLE output);
std::optional<DWORD> wait_for_exit(RunningTool& tool, Clock::time_point deadline);

// Ends `pids` and their descendants with taskkill, the way of processes that none of the
// launcher's own calls can end, within kLetGoMs. The caller holds a handle to each, so
// that no PID can name another process meanwhile. taskkill runs as a tool does, in a job
// that ends it when closed: one that hangs, and cannot be ended by its handle either, is
// not left behind.
void end_with_taskkill(const std::vector<DWORD>& pids) {
  std::vector<std::string> args;
  for (const DWORD pid : pids) {
    args.push_back("/PID");
    args.push_back(std::to_string(pid));
  }
  args.push_back("/T");
  args.push_back("/F");
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLetGoMs);
  auto taskkill = start_tool("taskkill", args, nullptr);
  if (taskkill) wait_for_exit(*taskkill, deadline);
}

// Ends the tool and whatever runs in its job, by the first means that works: the job,
// the tool's handle, taskkill. A tool that joined no job and cannot be ended by its
// handle would otherwise outlive the run, suspended or hung. Runs once per tool: a
// second try would only wait for the same refusals again. Waits for taskkill within
// kLetGoMs.
void end_tool(RunningTool& tool) {
  if (tool.end_tried) return;
  tool.end_tried = true;
  if (tool.job.valid() && TerminateJobObject(tool.job.get(), 1)) return;
  if (TerminateProcess(tool.process.get(), 1)) return;
  if (WaitForSingleObject(tool.process.get(), 0) == WAIT_OBJECT_0) return;
  if (!tool.is_taskkill) end_with_taskkill({tool.pid});
}

// A process found running below a tool, held so that its PID names no other process.
struct Descendant {
  OwnedHandle process;
  DWORD pid = 0;
};

bool creation_time(HANDLE process, FILETIME& created) {
  FILETIME exited, kernel, user;
  return GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
}

// The processes still running that `root` started, and those they started, and so on.
// A process lists its parent by PID only, and a PID is used again once its process is
// gone: a process counts as a child only when it was made after its parent. The root's
// PID names no other process while its handle is held, ended or not; a child that has
// ended hides what it started, as it does from taskkill's /T.
std::vector<Descendant> running_descendants(HANDLE root, DWORD root_pid) {
  std::vector<Descendant> found;
  FILETIME root_created{};
  if (!creation_time(root, root_created)) return found;
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return found;
  std::vector<std::pair<DWORD, DWORD>> table;  // PID, parent's PID
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    table.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  std::vector<std::pair<DWORD, FILETIME>> parents{{root_pid, root_created}};
  for (size_t i = 0; i < parents.size(); ++i) {
    const auto [parent, parent_created] = parents[i];
    for (const auto& [pid, its_parent] : table) {
      if (its_parent != parent || pid == 0 || pid == root_pid ||
          std::any_of(found.begin(), found.end(), [pid](const auto& d) { return d.pid == pid; })) {
        continue;
      }
      // Held for taskkill where it may not be ended by the launcher itself.
      OwnedHandle process(OpenProcess(
          PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
      if (!process.valid()) {
        process =
            OwnedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
      }
      FILETIME created{};
      if (!process.valid() || !creation_time(process.get(), created) ||
          CompareFileTime(&created, &parent_created) < 0 ||
          WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
        continue;
      }
      parents.emplace_back(pid, created);
      found.push_back({std::move(process), pid});
    }
  }
  return found;
}

// Once the run is over, whether the tool ended by itself or was ended: a tool that had
// no job may have left processes running (a child holding its output), which nothing
// else would end. They are ended by their handles, else with taskkill. With a job,
// closing it ends them.
void leave_nothing(const RunningTool& tool) {
  if (tool.job.valid() || tool.is_taskkill) return;
  std::vector<DWORD> refused;
  for (const Descendant& left : running_descendants(tool.process.get(), tool.pid)) {
    if (!TerminateProcess(left.process.get(), 1) &&
        WaitForSingleObject(left.process.get(), 0) != WAIT_OBJECT_0) {
      refused.push_back(left.pid);
    }
  }
  if (!refused.empty()) end_with_taskkill(refused);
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
  RunningTool started{std::move(child->process), std::move(job), child->pid, tool == "taskkill"};
  if (child->thread.valid() && ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
    // Never left suspended.
    end_tool(started);
    leave_nothing(started);
    return std::nullopt;
  }
  return started;
}

DWORD milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// The exit code, or none when the tool is still running at `deadline`; it is ended
// then (end_tool, unless that was tried already), and not waited for.
std::optional<DWORD> wait_for_exit(RunningTool& tool, Clock::time_point deadline) {
  if (WaitForSingleObject(tool.process.get(), milliseconds_left(deadline)) != WAIT_OBJECT_0) {
    end_tool(tool);
    return std::nullopt;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(tool.process.get(), &code)) return 1;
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

// One overlapped read at a time into a buffer of its own. The system writes into the
// buffer and the request until the read is done, so neither is freed before that.
struct PipeRead {
  OVERLAPPED request{};
  OwnedHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  char buffer[4096];
};

// Keeps a read that could be neither cancelled nor seen done, whose memory the system
// may still write, until a later call sees it done. Never freed at exit either: it may
// still be pending then. Tool runs may go on side by side.
void abandon(std::unique_ptr<PipeRead> read) {
  static std::mutex lock;
  static auto* abandoned = new std::vector<std::unique_ptr<PipeRead>>;
  const std::lock_guard<std::mutex> guard(lock);
  std::erase_if(*abandoned,
                [](const auto& old) { return HasOverlappedIoCompleted(&old->request); });
  abandoned->push_back(std::move(read));
}

// Stops a pending read and waits, within bounds, until the system lets go of its
// buffer. A read that cannot be cancelled still ends once nothing holds the tool's end
// of the pipe, so the tool and its job, or what it left running, are ended for it. True when the
// read is done; false when it still runs after that: its memory must then be abandoned.
bool stop_read(HANDLE reader, PipeRead& read, RunningTool& tool) {
  CancelIoEx(reader, &read.request);
  if (WaitForSingleObject(read.event.get(), kLetGoMs) == WAIT_OBJECT_0) return true;
  end_tool(tool);
  leave_nothing(tool);
  return WaitForSingleObject(read.event.get(), kLetGoMs) == WAIT_OBJECT_0;
}

// What the tool writes to `reader` until the pipe is closed, or until the tool has
// ended and nothing more waits in the pipe: a process the tool left behind may hold
// the pipe open for good. None when neither has happened by `deadline`, or when the
// output passes kToolOutputLimit. A read of zero bytes (a writer's empty write) is not
// the end. Every wait is bounded: at worst the run ends 2 * kLetGoMs past `deadline`,
// plus what ending the tool takes.
std::optional<std::string> read_output(HANDLE reader, RunningTool& tool,
                                       Clock::time_point deadline) {
  auto read = std::make_unique<PipeRead>();
  if (!read->event.valid()) return std::nullopt;
  std::string output;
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
    read->request = OVERLAPPED{};
    read->request.hEvent = read->event.get();
    if (!ReadFile(reader, read->buffer, sizeof read->buffer, nullptr, &read->request)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return output;
      if (error != ERROR_IO_PENDING) return std::nullopt;
      const HANDLE signals[2] = {read->event.get(), tool.process.get()};
      const DWORD woke =
          WaitForMultipleObjects(tool_ended ? 1 : 2, signals, FALSE, milliseconds_left(deadline));
      if (woke != WAIT_OBJECT_0) {
        // The read may have been done meanwhile.
        if (!stop_read(reader, *read, tool)) {
          abandon(std::move(read));
          return std::nullopt;
        }
        DWORD n = 0;
        const bool done = GetOverlappedResult(reader, &read->request, &n, FALSE);
        if (woke != WAIT_OBJECT_0 + 1) return std::nullopt;
        if (done) output.append(read->buffer, n);
        tool_ended = true;
        continue;
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(reader, &read->request, &n, FALSE)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return output;
      return std::nullopt;
    }
    if (n > kToolOutputLimit - std::min(output.size(), kToolOutputLimit)) return std::nullopt;
    output.append(read->buffer, n);
  }
}

}  // namespace

std::optional<std::string> run_hidden_tool(const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  OwnedHandle reader;
  OwnedHandle writer;
  if (!create_pipe(reader, writer)) return std::nullopt;
  auto tool_run = start_tool(tool, args, writer.get());
  const auto deadline = Clock::now() + limit;
  // Our write end must go, or the pipe would never be seen closed.
  writer.reset();
  if (!tool_run) return std::nullopt;

  const auto output = read_output(reader.get(), *tool_run, deadline);
  const auto code = wait_for_exit(*tool_run, output ? deadline : Clock::now());
  leave_nothing(*tool_run);
  if (!output || code != 0u) return std::nullopt;
  return output;
}

void run_tool_silently(const std::string& tool, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  // Counted from the call: finding and starting the tool take time too.
  const auto deadline = Clock::now() + limit;
  auto tool_run = start_tool(tool, args, nullptr);
  if (!tool_run) return;
  wait_for_exit(*tool_run, deadline);
  leave_nothing(*tool_run);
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
