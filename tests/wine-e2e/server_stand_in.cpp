// Stands in for the project's interpreter (venv\Scripts\python.exe) running
// run_prod.py. It reads the config.env beside the script named by its first argument:
//   FLASK_PORT       the port to listen on, on 127.0.0.1
//   SERVER_MODE      listen  (default) listen on the port after SERVER_DELAY_MS
//                    never   never listen
//                    exit    exit at once, with code SERVER_EXIT_CODE (default 3)
//                    worker  start a copy of itself as a worker that listens, as a
//                            reloading server does, and wait
//   SERVER_DELAY_MS  milliseconds before listening (default 0)
//   SERVER_UNFLUSHED 1: prints "last-words" as Python prints to a file: held in a
//                    buffer, written only at a normal exit, unless PYTHONUNBUFFERED is
//                    set to a non-empty value, which writes it at once
// On standard output (the launcher's log) it writes, one "key value" line each: its
// pid, the command line, each argument, its working folder, the environment variables
// a server must or must not get (PYTHONIOENCODING and PYTHONUNBUFFERED in any letter
// case, TCL_LIBRARY, TK_LIBRARY), whether the attributes of its standard output can be read
// ("stdout-attributes read", as Python's os.fstat needs), then "listening PORT" once
// the port is open, and a "tick N" line every 300 ms for as long as it runs. Its whole
// environment goes to environment.txt beside it.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cwctype>
#include <map>

#include "common.h"

namespace {

std::map<std::string, std::string> read_settings(const std::wstring& path) {
  std::map<std::string, std::string> settings;
  for (const auto& line : lines_of(read_bytes(path))) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

void say(const std::string& line) { write_std(STD_OUTPUT_HANDLE, line + "\n"); }

std::string environment_report() {
  std::string out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring name(p);
    name = name.substr(0, name.find(L'=', 1));
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    if (name == L"PYTHONIOENCODING" || name == L"PYTHONUNBUFFERED" || name == L"TCL_LIBRARY" ||
        name == L"TK_LIBRARY")
      out += "env " + utf8(p) + "\n";
  }
  FreeEnvironmentStringsW(block);
  return out;
}

DWORD WINAPI tick(void*) {
  for (int n = 1;; ++n) {
    Sleep(300);
    say("tick " + std::to_string(n));
  }
}

// Listens on 127.0.0.1:port and answers every connection with a short page.
int serve(int port, int delay_ms) {
  Sleep(static_cast<DWORD>(delay_ms));
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    say("cannot listen " + std::to_string(WSAGetLastError()));
    return 4;
  }
  say("listening " + std::to_string(port));
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    const char page[] = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nstand-in\n";
    send(client, page, sizeof page - 1, 0);
    closesocket(client);
  }
}

// Starts this program again with the same command line, as a worker that listens.
void start_worker() {
  SetEnvironmentVariableW(L"STAND_IN_WORKER", L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  std::wstring command_line = GetCommandLineW();
  if (!CreateProcessW(own_path().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    say("cannot start worker " + std::to_string(GetLastError()));
    return;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool worker = GetEnvironmentVariableW(L"STAND_IN_WORKER", nullptr, 0) > 0;
  std::string report =
      std::string(worker ? "worker-pid " : "pid ") + std::to_string(GetCurrentProcessId()) + "\n";
  if (!worker) {
    report += "command-line " + utf8(GetCommandLineW()) + "\n";
    for (int i = 1; i < argc; ++i) report += "arg " + utf8(argv[i]) + "\n";
    std::wstring cwd(32768, L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    report += "cwd " + utf8(cwd) + "\n";
    report += environment_report();
    BY_HANDLE_FILE_INFORMATION info{};
    report += "stdout-attributes " +
              (GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &info)
                   ? std::string("read")
                   : "error " + std::to_string(GetLastError())) +
              "\n";
    // The whole environment, one "NAME=value" line each, beside the program.
    std::string all;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) all += utf8(p) + "\n";
    FreeEnvironmentStringsW(block);
    append_bytes(folder_of(own_path()) + L"\\environment.txt", all);
  }
  write_std(STD_OUTPUT_HANDLE, report);

  const std::wstring script = argc > 1 ? argv[1] : L"run_prod.py";
  auto settings = read_settings(folder_of(script) + L"\\config.env");
  const std::string mode = worker ? "listen" : settings["SERVER_MODE"];
  const int port = std::atoi(settings["FLASK_PORT"].c_str());
  const int delay_ms = std::atoi(settings["SERVER_DELAY_MS"].c_str());

  // The size asked for holds the terminating null: more than 1 is a non-empty value.
  const bool unbuffered = GetEnvironmentVariableW(L"PYTHONUNBUFFERED", nullptr, 0) > 1;
  const bool last_words = !worker && settings["SERVER_UNFLUSHED"] == "1";
  if (last_words && unbuffered) say("last-words");
  if (mode == "exit") {
    say("exiting");
    if (last_words && !unbuffered) say("last-words");  // flushed at exit
    const auto code = settings.find("SERVER_EXIT_CODE");
    return code == settings.end() ? 3 : std::atoi(code->second.c_str());
  }
  if (!worker) CreateThread(nullptr, 0, tick, nullptr, 0, nullptr);
  if (mode == "worker") start_worker();
  if (mode == "never" || mode == "worker") Sleep(INFINITE);
  return serve(port, delay_ms);
}
