// Writes back its arguments as two lists: the C runtime's argv and the split of
// CommandLineToArgvW, each as a count line followed by the arguments in UTF-8, each
// ended by a NUL byte. The program name is left out; its parsing rules differ.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;  // keeps the NUL as the argument's end
}

std::string list(int argc, wchar_t** argv) {
  std::string out = std::to_string(argc > 0 ? argc - 1 : 0) + "\n";
  for (int i = 1; i < argc; ++i) out += utf8(argv[i]);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string out = list(argc, argv);
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  out += list(count, split);
  LocalFree(split);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
            nullptr);
  return 0;
}
