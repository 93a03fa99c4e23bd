// A stand-in for a command-line tool (netstat, taskkill, python...), copied under the
// tool's name into a test's folder. Files beside the copy, named after it, say what
// to do:
//   <name>.out    bytes to write to standard output
//   <name>.exit   the exit code (decimal; default 0)
//   <name>.sleep  milliseconds to wait first
//   <name>.kill   present: end the process whose id follows "/PID", as taskkill would
//   <name>.gap    milliseconds: write nothing (an empty write) first, then wait that
//                 long before the output
//   <name>.linger milliseconds: after the output, close standard output and wait that
//                 long before ending (under Wine, only the windowless build's output
//                 closes then: a console program's console host holds a copy)
// It always writes a line to standard error, and when done appends its arguments,
// one per line in UTF-8, to <name>.args: the test sees that it ran, how, and when.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring own_stem() {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  std::wstring path(buffer, n);
  const size_t dot = path.rfind(L'.');
  return dot == std::wstring::npos ? path : path.substr(0, dot);
}

bool read_whole(const std::wstring& path, std::string& out) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void write_all(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int main() {
  const std::wstring stem = own_stem();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);

  std::string text;
  if (read_whole(stem + L".sleep", text)) Sleep(static_cast<DWORD>(std::atol(text.c_str())));
  if (read_whole(stem + L".kill", text)) {
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::wstring(argv[i]) != L"/PID") continue;
      const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
      if (process != nullptr) {
        TerminateProcess(process, 9);
        CloseHandle(process);
      }
    }
  }
  if (read_whole(stem + L".gap", text)) {
    write_all(STD_OUTPUT_HANDLE, "");
    Sleep(static_cast<DWORD>(std::atol(text.c_str())));
  }
  std::string output;
  if (read_whole(stem + L".out", output)) write_all(STD_OUTPUT_HANDLE, output);
  write_all(STD_ERROR_HANDLE, "noise on standard error\r\n");
  if (read_whole(stem + L".linger", text)) {
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    Sleep(static_cast<DWORD>(std::atol(text.c_str())));
  }

  std::string args;
  for (int i = 1; i < argc; ++i) args += utf8(argv[i]) + "\n";
  LocalFree(argv);
  std::ofstream((stem + L".args").c_str(), std::ios::binary | std::ios::app) << args;

  int code = 0;
  if (read_whole(stem + L".exit", text))
    code = static_cast<int>(std::strtoul(text.c_str(), nullptr, 10));
  return code;
}
