#include "win_support.h"

#include <windows.h>

#include <cstdlib>

#include "probes/windows_util.h"

fs::path helper_program(const std::string& file_name) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  return fs::path(std::wstring(buffer, n)).parent_path() / file_name;
}

fs::path install_stand_in(const fs::path& dir, const std::string& name, const std::string& output,
                          int exit_code) {
  fs::create_directories(dir);
  const fs::path exe = dir / (name + ".exe");
  fs::copy_file(helper_program("stand_in.exe"), exe, fs::copy_options::overwrite_existing);
  fs::path stem = exe;
  stem.replace_extension();
  if (!output.empty()) write_file(fs::path(stem).concat(".out"), output);
  if (exit_code != 0) write_file(fs::path(stem).concat(".exit"), std::to_string(exit_code));
  return exe;
}

std::string recorded_args(const fs::path& stand_in) {
  return read_file(fs::path(stand_in).replace_extension(".args"));
}

bool has_run(const fs::path& stand_in) {
  return fs::exists(fs::path(stand_in).replace_extension(".args"));
}

bool make_symbolic_link(const fs::path& target, const fs::path& link) {
  const DWORD flags = (fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;
  const auto take = [](char* name) {
    std::string text = name != nullptr ? name : "";
    if (name != nullptr) HeapFree(GetProcessHeap(), 0, name);
    return text;
  };
  const std::string unix_target = take(unix_name(target.c_str()));
  const std::string unix_folder = take(unix_name(link.parent_path().c_str()));
  if (unix_target.empty() || unix_folder.empty()) return false;
  // A Linux program started from Wine gives no handle to wait on: watch for the link.
  std::wstring line = L"Z:\\bin\\ln -s \"" + to_wide(unix_target) + L"\" \"" +
                      to_wide(unix_folder + "/" + to_utf8(link.filename().wstring())) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return false;
  }
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(50);
  }
  return false;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  if (const wchar_t* old = _wgetenv(to_wide(name).c_str())) saved_ = to_utf8(old);
  _wputenv_s(to_wide(name).c_str(), value ? to_wide(*value).c_str() : L"");
}

ScopedEnv::~ScopedEnv() {
  _wputenv_s(to_wide(name_).c_str(), saved_ ? to_wide(*saved_).c_str() : L"");
}

CurrentDir::CurrentDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }

CurrentDir::~CurrentDir() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}
