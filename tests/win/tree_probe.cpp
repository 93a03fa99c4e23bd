// A stand-in server that builds a process tree, one level per word:
//   tree_probe <pids file> wait                 waits until it is ended
//   tree_probe <pids file> listen <port>        listens on 127.0.0.1:<port>, then waits
//   tree_probe <pids file> start <rest...>      starts "tree_probe <pids file> <rest...>",
//                                               then waits
//   tree_probe <pids file> start-exit <rest...> starts it, then ends at once: a hole in
//                                               the tree below it
//   tree_probe <pids file> redirect <rest...>   starts it suspended in a job of its own
//                                               that ends it when the job's handle
//                                               closes and lets its children break away,
//                                               then waits for it, as the venv's
//                                               python.exe runs the base interpreter
// Each appends its process id and a line end to the pids file first; a listener writes
// "<pid> listening" once it listens. Exit code 3 when it cannot do what it is asked.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <string>

namespace {

void record(const std::wstring& pids_file, const std::string& line) {
  HANDLE file = CreateFileW(pids_file.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = std::to_string(GetCurrentProcessId()) + line + "\r\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool listen_on(int port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s != INVALID_SOCKET &&
         bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 16) == 0;
}

// "tree_probe <pids file> <argv[from]> ..." as a command line.
std::wstring command_line(int argc, wchar_t** argv, int from) {
  std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" \"" + argv[1] + L"\"";
  for (int i = from; i < argc; ++i) line += L" \"" + std::wstring(argv[i]) + L"\"";
  return line;
}

bool start(int argc, wchar_t** argv, int from, DWORD flags, PROCESS_INFORMATION& pi) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring line = command_line(argc, argv, from);
  return CreateProcessW(argv[0], line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags,
                        nullptr, nullptr, &si, &pi) != 0;
}

int redirect(int argc, wchar_t** argv) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  PROCESS_INFORMATION pi{};
  if (job == nullptr ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !start(argc, argv, 3, CREATE_SUSPENDED, pi)) {
    return 3;
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    record(argv[1], " cannot nest its job");
    TerminateProcess(pi.hProcess, 3);
    return 3;
  }
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 3;
  record(argv[1], "");
  const std::wstring what = argv[2];
  if (what == L"wait") {
    Sleep(INFINITE);
  } else if (what == L"listen" && argc >= 4) {
    if (!listen_on(_wtoi(argv[3]))) return 3;
    record(argv[1], " listening");
    Sleep(INFINITE);
  } else if ((what == L"start" || what == L"start-exit") && argc >= 4) {
    PROCESS_INFORMATION pi{};
    if (!start(argc, argv, 3, 0, pi)) return 3;
    if (what == L"start-exit") return 0;
    Sleep(INFINITE);
  } else if (what == L"redirect" && argc >= 4) {
    return redirect(argc, argv);
  }
  return 3;
}
