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
