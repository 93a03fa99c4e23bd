// Looks at windows, processes and files the Windows way, for the end-to-end test,
// which sees Wine's processes only from outside. Commands, answers on standard output
// in UTF-8:
//   windows TITLE       every visible top-level window of that title: a line
//                       "window CLASS LEFT TOP RIGHT BOTTOM", then one line per
//                       descendant window, "child CLASS LEFT TOP RIGHT BOTTOM ENABLED
//                       TEXT" (screen coordinates; TEXT with \n for line ends)
//   running PID...      "PID 1" or "PID 0" each: does it run
//   exclusive PATH      "free" when the file opens with no sharing at all, which fails
//                       while any other handle to it is open; else "busy ERROR"
//   rename FROM TO      "renamed", or "failed ERROR"
//   end PID...          ends each process
//   environment         its own environment, one "NAME=value" line each, as any
//                       program started the same way gets it
//   load PATH           "loaded" when LoadLibraryW takes the DLL at that full path,
//                       else "failed ERROR"
//   processes NAME      the PID of each running process whose program is named NAME
//                       (letter case aside), one a line
//   message CODE        the system's description of a Win32 error code
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <string>

#include "common.h"

namespace {

std::string window_text(HWND window) {
  // For another process's window, this reads the text the system keeps for it and
  // sends no message: a busy window cannot hold the probe up.
  wchar_t buffer[4096];
  const int n = GetWindowTextW(window, buffer, 4096);
  const std::string text = utf8(std::wstring_view(buffer, n > 0 ? static_cast<size_t>(n) : 0));
  std::string escaped;
  for (const char c : text) {
    if (c == '\n')
      escaped += "\\n";
    else if (c != '\r')
      escaped += c;
  }
  return escaped;
}

std::string describe(const char* kind, HWND window) {
  wchar_t class_name[256];
  const int n = GetClassNameW(window, class_name, 256);
  RECT r{};
  GetWindowRect(window, &r);
  return std::string(kind) + " " + utf8(std::wstring_view(class_name, static_cast<size_t>(n))) +
         " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
         std::to_string(r.right) + " " + std::to_string(r.bottom);
}

struct Search {
  std::wstring title;
  std::string out;
};

BOOL CALLBACK each_child(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  if (!IsWindowVisible(window)) return TRUE;
  search->out += describe("child", window) + " " + (IsWindowEnabled(window) ? "1" : "0") + " " +
                 window_text(window) + "\n";
  return TRUE;
}

BOOL CALLBACK each_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t title[1024];
  const int n = GetWindowTextW(window, title, 1024);
  if (!IsWindowVisible(window) || search->title != std::wstring(title, static_cast<size_t>(n)))
    return TRUE;
  search->out += describe("window", window) + "\n";
  EnumChildWindows(window, each_child, data);
  return TRUE;
}

std::string error_text(DWORD code) { return std::to_string(code); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  std::string out;
  if (command == L"windows" && argc == 3) {
    Search search{argv[2], {}};
    EnumWindows(each_window, reinterpret_cast<LPARAM>(&search));
    out = search.out;
  } else if (command == L"running") {
    for (int i = 2; i < argc; ++i) {
      const auto pid = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10));
      out += std::to_string(pid) + (process_running(pid) ? " 1\n" : " 0\n");
    }
  } else if (command == L"exclusive" && argc == 3) {
    HANDLE file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      out = "busy " + error_text(GetLastError()) + "\n";
    } else {
      CloseHandle(file);
      out = "free\n";
    }
  } else if (command == L"rename" && argc == 4) {
    out = MoveFileExW(argv[2], argv[3], 0) ? "renamed\n"
                                           : "failed " + error_text(GetLastError()) + "\n";
  } else if (command == L"environment") {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) out += utf8(p) + "\n";
    FreeEnvironmentStringsW(block);
  } else if (command == L"load" && argc == 3) {
    HMODULE library = LoadLibraryW(argv[2]);
    out = library != nullptr ? "loaded\n" : "failed " + error_text(GetLastError()) + "\n";
    if (library != nullptr) FreeLibrary(library);
  } else if (command == L"end") {
    for (int i = 2; i < argc; ++i) {
      HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                   static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10)));
      if (process == nullptr) continue;
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
  } else if (command == L"processes" && argc == 3) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (lstrcmpiW(entry.szExeFile, argv[2]) == 0 && process_running(entry.th32ProcessID))
        out += std::to_string(entry.th32ProcessID) + "\n";
    }
    CloseHandle(snapshot);
  } else if (command == L"message" && argc == 3) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)), 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    out = utf8(std::wstring_view(buffer, n)) + "\n";
    if (buffer != nullptr) LocalFree(buffer);
  } else {
    write_std(STD_ERROR_HANDLE,
              "usage: win_probe windows TITLE | running PID... | exclusive PATH"
              " | rename FROM TO | end PID... | environment | load PATH | processes NAME"
              " | message CODE\n");
    return 2;
  }
  write_std(STD_OUTPUT_HANDLE, out);
  return 0;
}
