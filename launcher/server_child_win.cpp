#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>

#include "launcher/server_child.h"
#include "probes/find_program.h"
#include "probes/quote.h"
#include "probes/server_match.h"
#include "probes/windows_util.h"
#include "project/project.h"

namespace {

std::wstring_view variable_name(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" start with '=': the name ends at the next one.
  const size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE);
}

// `environment` with `name` set to `value`, replacing a variable of that name in any
// letter case. Kept sorted by name, as Windows expects of a block.
std::wstring environment_block_with(const EnvironmentCopy& environment, const std::wstring& name,
                                    const std::wstring& value) {
  const std::wstring assignment = name + L"=" + value;
  std::wstring block;
  bool placed = false;
  for (const wchar_t* p = environment.block.c_str(); *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    const std::wstring_view entry_name = variable_name(entry);
    const int order = compare_names(entry_name, name);
    if (order == CSTR_EQUAL) continue;
    if (!placed && order == CSTR_GREATER_THAN) {
      block.append(assignment).push_back(L'\0');
      placed = true;
    }
    block.append(entry).push_back(L'\0');
  }
  if (!placed) block.append(assignment).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Only a signalled handle is an end: a wait that failed tells nothing, and the child
// is still held, to be looked at again and stopped.
bool has_ended(HANDLE process, DWORD wait_ms) {
  return process == nullptr || WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0;
}

using Clock = std::chrono::steady_clock;

DWORD milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<DWORD>(std::max<long long>(left.count(), 0));
}

// A job for the server and everything it starts. Without kill-on-close: a server the
// user leaves running when closing the window runs on. Without breakaway: a process in
// an inner job that lets its children break away (the venv's python.exe, a redirector
// to the base interpreter, makes one) leaves that inner job only up to the first job
// of the chain that does not allow it, which is this one. A nested job needs Windows 8;
// on Windows 7 a launcher that runs in a job itself gets none, and then none is made.
OwnedHandle make_server_job() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    job.reset();
  }
  return job;
}

bool job_is_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                    nullptr) ||
         info.ActiveProcesses == 0;
}

// Ends every process of the job and waits until they have gone, at most until
// `deadline`. False when the job cannot be ended.
bool end_job(HANDLE job, Clock::time_point deadline) {
  if (!TerminateJobObject(job, 1)) return false;
  while (!job_is_empty(job) && Clock::now() < deadline) Sleep(5);
  return true;
}

// Ends a child that could not be let run: it must not stay behind suspended, holding
// the log. Ended by its handle, else through its job, else, as a process that none of
// the launcher's own calls can end, with taskkill while its handle is held, so that
// the PID names no other process. True once it is seen gone, within about 2 s.
bool end_unstarted(const StartedChild& child, HANDLE job) {
  constexpr DWORD kEndMs = 2000;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kEndMs);
  if (TerminateProcess(child.process.get(), 1) || (job != nullptr && TerminateJobObject(job, 1))) {
    return has_ended(child.process.get(), kEndMs);
  }
  if (has_ended(child.process.get(), 0)) return true;
  terminate_process_tree(static_cast<long>(child.pid), std::chrono::milliseconds(kEndMs));
  return has_ended(child.process.get(), milliseconds_until(deadline));
}

}  // namespace

EnvironmentCopy copy_environment() {
  EnvironmentCopy copy;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) {
    // A server without the system's variables (SystemRoot, PATH) would fail in ways
    // that point nowhere: no server is started with this copy.
    copy.failure = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    return copy;
  }
  const wchar_t* end = strings;
  while (*end != L'\0') end += std::wcslen(end) + 1;
  copy.block.assign(strings, static_cast<size_t>(end - strings));
  FreeEnvironmentStringsW(strings);
  return copy;
}

void set_if_missing(EnvironmentCopy& environment, const std::string& name,
                    const std::string& value) {
  const std::wstring wide_name = to_wide(name);
  for (const wchar_t* p = environment.block.c_str(); *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    if (compare_names(variable_name(entry), wide_name) == CSTR_EQUAL) return;
  }
  environment.block = environment_block_with(environment, wide_name, to_wide(value));
  // The block is kept as copy_environment gives it: without its final null.
  environment.block.pop_back();
}

void take_charge_of_children() {}

bool make_log_folder(const std::filesystem::path& path, std::string& error) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }
  error = system_error_text(code);
  return false;
}

std::optional<LogFile> open_log_for_append(const std::filesystem::path& path, std::string& error) {
  // Appending only, and shared fully so that the user can read the log, and rename or
  // delete it once the launcher has let go of it. Reading its attributes is allowed
  // too: a server's os.fstat on its output needs that.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = system_error_text(GetLastError());
    return std::nullopt;
  }
  return LogFile{handle};
}

void close_log(LogFile& log) {
  if (log.handle != nullptr) CloseHandle(log.handle);
  log.handle = nullptr;
}

std::optional<ServerChild> launch_server_child(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir, const LogFile& log,
    const EnvironmentCopy& environment, const std::pair<std::string, std::string>& env_override,
    std::string& error) {
  const auto found = find_program(program);
  if (!found) {
    error = program + ": " + system_error_text(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  if (environment.failure != 0) {
    error = path_text(*found) + ": " + system_error_text(environment.failure);
    return std::nullopt;
  }
  std::vector<std::string> argv{to_utf8(found->wstring())};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::wstring block = environment_block_with(environment, to_wide(env_override.first),
                                                    to_wide(env_override.second));
  const std::wstring folder = working_dir.wstring();

  // A launcher started from a console passes its input on; a GUI one has none, and
  // the server reads an empty input rather than none at all.
  const OwnedHandle null_device = open_null_device();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) input = null_device.get();

  ChildSetup setup;
  setup.std_input = input;
  setup.std_output = log.handle;
  setup.std_error = log.handle;
  setup.environment = block.c_str();
  setup.working_dir = folder.c_str();
  // Suspended until it is in its job, so that nothing it starts can be outside.
  OwnedHandle job = make_server_job();
  setup.suspended = job.valid();
  DWORD code = 0;
  auto child = start_hidden_child(found->wstring(), to_wide(build_command_line(argv)), setup, code);
  if (!child) {
    // Only a missing working folder is not the program's fault. The full path leads the
    // message, so where the system's text names the file ("%1") the name is enough.
    const std::filesystem::path& failing = code == ERROR_DIRECTORY ? working_dir : *found;
    error = path_text(failing) + ": " + system_error_text(code, path_text(failing.filename()));
    return std::nullopt;
  }
  if (job.valid() && !AssignProcessToJobObject(job.get(), child->process.get())) job.reset();
  if (child->thread.valid() && ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
    code = GetLastError();
    error = path_text(*found) + ": " + system_error_text(code, path_text(found->filename()));
    if (!end_unstarted(*child, job.get())) {
      error += "\nO processo " + std::to_string(child->pid) +
               " nao pode ser encerrado: segue suspenso, com o log aberto.";
    }
    return std::nullopt;
  }
  return ServerChild{child->process.release(), child->pid, job.release()};
}

bool child_has_ended(ServerChild& child) { return has_ended(child.process, 0); }

std::optional<unsigned long> child_exit_status(const ServerChild& child) {
  DWORD code = 0;
  if (child.process == nullptr || !GetExitCodeProcess(child.process, &code) ||
      code == STILL_ACTIVE) {
    return std::nullopt;
  }
  return code;
}

void stop_server_child(ServerChild& child, std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  if (child.job != nullptr && end_job(child.job, deadline)) {
    if (!has_ended(child.process, milliseconds_until(deadline))) TerminateProcess(child.process, 1);
    return;
  }
  if (has_ended(child.process, 0)) return;
  // taskkill reaches the server's workers too, as far as their parents still run; the
  // handle is the sure way for the child itself should taskkill fail, hang or be
  // missing. taskkill's start and run count against the grace, so the window is never
  // held longer.
  terminate_process_tree(static_cast<long>(child.pid),
                         std::chrono::milliseconds(milliseconds_until(deadline)));
  if (!has_ended(child.process, milliseconds_until(deadline))) TerminateProcess(child.process, 1);
}

void release_server_child(ServerChild& child) {
  // Closing the handles neither ends the child nor waits for it; the job has no
  // kill-on-close.
  if (child.process != nullptr) CloseHandle(child.process);
  if (child.job != nullptr) CloseHandle(child.job);
  child.process = nullptr;
  child.job = nullptr;
}

std::string child_pid_text(const ServerChild& child) { return std::to_string(child.pid); }
