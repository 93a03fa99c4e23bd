// Stands in for the Windows tools the launcher runs, acting by the name it is copied
// under; Wine's own netstat, powershell and taskkill do not behave like Windows'.
// Each appends one line to calls.txt beside it: its name and its arguments, separated
// by tabs, in UTF-8, before it answers.
//
//   netstat     prints netstat.txt beside it (bytes as they are, in the OEM code page),
//               leaving out the rows whose PID names no running process: a process
//               that has ended holds no socket.
//   powershell  answers the two queries from processes.txt beside it ("PID|command
//               line" lines, UTF-8), listing only running processes: a command text
//               holding "ProcessId = N" gets N's command line, any other the
//               "PID|command line" lines of all. It writes UTF-8 only when the command
//               asks for it by setting [Console]::OutputEncoding, and the OEM code page
//               otherwise, as PowerShell does.
//   (any)       when a file <name>.hang lies beside it: writes its PID there, then
//               never ends, as a hung WMI query leaves PowerShell
//   (any)       when a file <name>.fail lies beside it: removes it and ends with exit
//               code 1, having written nothing but an error: one run that could not
//               do its work (a query refused by a busy WMI service)
//   (any)       when a file <name>.delay lies beside it: waits the milliseconds it
//               holds before answering, as a PowerShell slow to start
//   (any)       when a file <name>.flood lies beside it: prints 100 MB after its answer
//   (any)       when a file <name>.orphan lies beside it: starts a copy of itself that
//               holds its standard output and never ends, writes that copy's PID
//               there, and answers and ends without waiting for it (or hangs, as
//               asked, after starting it)
//   taskkill    each "/PID n" ends n, and with "/T" every process descended from it too;
//               exit code 128 when one of them does not run.
// Each also appends "<name> <PID>" to pids.txt beside it.
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <cwctype>
#include <map>
#include <set>

#include "common.h"

namespace {

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The last whitespace-separated field of a line.
std::string last_field(const std::string& line) {
  const size_t end = line.find_last_not_of(" \t");
  if (end == std::string::npos) return {};
  const size_t start = line.find_last_of(" \t", end);
  return line.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int netstat(const std::wstring& dir) {
  std::string out;
  for (const auto& line : lines_of(read_bytes(dir + L"\\netstat.txt"))) {
    const std::string pid = last_field(line);
    if (all_digits(pid) && !process_running(static_cast<DWORD>(std::stoul(pid)))) continue;
    out += line + "\r\n";
  }
  write_std(STD_OUTPUT_HANDLE, out);
  return 0;
}

int powershell(const std::wstring& dir, const std::wstring& command) {
  std::map<DWORD, std::string> processes;  // running ones, by PID
  std::vector<DWORD> order;
  for (const auto& line : lines_of(read_bytes(dir + L"\\processes.txt"))) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || !all_digits(line.substr(0, bar))) continue;
    const auto pid = static_cast<DWORD>(std::stoul(line.substr(0, bar)));
    if (!process_running(pid)) continue;
    processes[pid] = line.substr(bar + 1);
    order.push_back(pid);
  }
  std::string answer;
  const std::wstring key = L"ProcessId = ";
  const size_t at = command.find(key);
  if (at != std::wstring::npos) {
    const auto pid =
        static_cast<DWORD>(std::wcstoul(command.c_str() + at + key.size(), nullptr, 10));
    if (processes.count(pid)) answer = processes[pid] + "\r\n";
  } else {
    for (const DWORD pid : order) answer += std::to_string(pid) + "|" + processes[pid] + "\r\n";
  }
  const bool utf8_asked = command.find(L"[Console]::OutputEncoding") != std::wstring::npos &&
                          command.find(L"UTF8Encoding") != std::wstring::npos;
  if (!utf8_asked) {
    const std::wstring text = wide(answer);
    const int n = WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    answer.assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), answer.data(), n,
                        nullptr, nullptr);
  }
  write_std(STD_OUTPUT_HANDLE, answer);
  return 0;
}

bool end_process(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return false;
  const bool ended = TerminateProcess(process, 1);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
  return ended;
}

// `root` and every process descended from it, parents first.
std::vector<DWORD> process_tree(DWORD root) {
  std::multimap<DWORD, DWORD> children;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != entry.th32ParentProcessID)
      children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  std::vector<DWORD> tree{root};
  std::set<DWORD> seen{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) tree.push_back(it->second);
    }
  }
  return tree;
}

int taskkill(const std::vector<std::wstring>& args) {
  std::vector<DWORD> pids;
  bool tree = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring arg = lower(args[i]);
    if (arg == L"/pid" && i + 1 < args.size()) {
      pids.push_back(std::wcstoul(args[i + 1].c_str(), nullptr, 10));
    }
    if (arg == L"/t") tree = true;
  }
  int status = pids.empty() ? 128 : 0;
  for (const DWORD pid : pids) {
    if (pid == 0 || !process_running(pid)) {
      write_std(STD_ERROR_HANDLE,
                "ERROR: The process \"" + std::to_string(pid) + "\" not found.\r\n");
      status = 128;
      continue;
    }
    // Descendants are found before the root ends, while their parent's PID still names it.
    const std::vector<DWORD> victims = tree ? process_tree(pid) : std::vector<DWORD>{pid};
    for (const DWORD victim : victims) end_process(victim);
    write_std(STD_OUTPUT_HANDLE, "SUCCESS: ended " + std::to_string(victims.size()) + "\r\n");
  }
  return status;
}

// A copy left behind by an "orphan" run: it holds the output it inherited.
void start_orphan(const std::wstring& self, const std::wstring& mark) {
  SetEnvironmentVariableW(L"STAND_IN_ORPHAN", L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  std::wstring command_line = L"\"" + self + L"\"";
  if (CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &info)) {
    append_bytes(mark, std::to_string(info.dwProcessId) + "\n");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  SetEnvironmentVariableW(L"STAND_IN_ORPHAN", nullptr);
}

int answer(const std::wstring& name, const std::wstring& dir,
           const std::vector<std::wstring>& args) {
  if (name == L"netstat") return netstat(dir);
  if (name == L"taskkill") return taskkill(args);
  if (name == L"powershell") {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (lower(args[i]) == L"-command") return powershell(dir, args[i + 1]);
    }
    return 1;
  }
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (GetEnvironmentVariableW(L"STAND_IN_ORPHAN", nullptr, 0) > 0) Sleep(INFINITE);
  const std::wstring self = own_path();
  const std::wstring dir = folder_of(self);
  std::wstring name = lower(self.substr(dir.size() + 1));
  if (name.size() > 4 && name.ends_with(L".exe")) name.resize(name.size() - 4);

  std::vector<std::wstring> args(argv + 1, argv + argc);
  std::string record = utf8(name);
  for (const auto& arg : args) record += "\t" + utf8(arg);
  append_bytes(dir + L"\\calls.txt", record + "\n");
  bool hangs = false;
  read_bytes(dir + L"\\" + name + L".hang", &hangs);
  append_bytes(dir + L"\\pids.txt",
               utf8(name) + " " + std::to_string(GetCurrentProcessId()) + "\n");
  // Before a hang: a hung tool may have left a child too.
  bool orphan = false;
  read_bytes(dir + L"\\" + name + L".orphan", &orphan);
  if (orphan) start_orphan(self, dir + L"\\" + name + L".orphan");
  if (hangs) {
    append_bytes(dir + L"\\" + name + L".hang", std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(INFINITE);
  }
  // Only the run that removes the file fails, however many run at once.
  if (DeleteFileW((dir + L"\\" + name + L".fail").c_str())) {
    write_std(STD_ERROR_HANDLE, "stand-in: failing once, as asked\r\n");
    return 1;
  }
  bool delayed = false;
  const std::string delay = read_bytes(dir + L"\\" + name + L".delay", &delayed);
  if (delayed) Sleep(static_cast<DWORD>(std::atoi(delay.c_str())));

  const int status = answer(name, dir, args);
  bool flood = false;
  read_bytes(dir + L"\\" + name + L".flood", &flood);
  if (flood) {
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 100 * 16; ++i) write_std(STD_OUTPUT_HANDLE, chunk);
  }
  return status;
}
