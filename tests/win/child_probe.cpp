// A stand-in server child.
//   child_probe wait             sleeps until it is ended
//   child_probe report <handle>  writes on standard output what it got from its
//                                parent, then a line on standard error
// The report says whether <handle> (a handle value of the parent's, in decimal) names
// an event here, which it would only if the child had inherited it; its standard
// input's kind (a console, another character device such as NUL, a pipe, a file);
// whether its standard output's attributes can be read (as Python's os.fstat does);
// its working folder; and every variable of its environment named PYTHONIOENCODING in
// any letter case, VASKEL_MARK and VASKEL_LATE.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

void write_all(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string report(const wchar_t* handle_text) {
  std::string out;
  // ResetEvent works on an event only; the parent's event stays set if we never had it.
  const auto handle = reinterpret_cast<HANDLE>(std::wcstoull(handle_text, nullptr, 10));
  out += std::string("handle=") + (ResetEvent(handle) ? "inherited" : "not inherited") + "\n";

  // NUL is a character device; so is a console, whose modes can be read.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const DWORD input_type = GetFileType(input);
  DWORD console_mode = 0;
  out += std::string("stdin=") +
         (input_type == FILE_TYPE_CHAR && GetConsoleMode(input, &console_mode) ? "console"
          : input_type == FILE_TYPE_CHAR                                       ? "char"
          : input_type == FILE_TYPE_PIPE                                       ? "pipe"
          : input_type == FILE_TYPE_DISK                                       ? "disk"
                                                                               : "none") +
         "\n";

  BY_HANDLE_FILE_INFORMATION info{};
  out += std::string("stdout-info=") +
         (GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &info)
              ? "read"
              : "error " + std::to_string(GetLastError())) +
         "\n";

  wchar_t cwd[MAX_PATH * 4];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  out += "cwd=" + utf8(std::wstring_view(cwd, n)) + "\n";

  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring_view entry(p);
    for (const std::wstring_view name : {L"PYTHONIOENCODING=", L"VASKEL_MARK=", L"VASKEL_LATE="}) {
      if (entry.size() >= name.size() &&
          CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
        out += "env " + utf8(entry) + "\n";
      }
    }
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring_view(argv[1]) == L"wait") {
    Sleep(INFINITE);
  } else if (argc >= 3 && std::wstring_view(argv[1]) == L"report") {
    write_all(STD_OUTPUT_HANDLE, report(argv[2]));
    write_all(STD_ERROR_HANDLE, "to standard error\n");
    return 0;
  }
  return 2;
}
