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

namespace {

// The Linux path Wine keeps `path` at; empty outside Wine.
std::string unix_file_name(const fs::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return "";
  char* name = unix_name(path.c_str());
  std::string text = name != nullptr ? name : "";
  if (name != nullptr) HeapFree(GetProcessHeap(), 0, name);
  return text;
}

// Starts a Linux program from Wine, which gives no handle to wait on: the caller
// watches for what it does.
bool start_on_linux(std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return false;
  }
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  return true;
}

template <typename Done>
bool seen_within_5s(Done&& done) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (done()) return true;
    Sleep(50);
  }
  return false;
}

bool drive_answers(const std::wstring& drive) {
  return GetDriveTypeW((drive + L"\\").c_str()) != DRIVE_NO_ROOT_DIR;
}

}  // namespace

bool make_symbolic_link(const fs::path& target, const fs::path& link) {
  const DWORD flags = (fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  const std::string unix_target = unix_file_name(target);
  const std::string unix_folder = unix_file_name(link.parent_path());
  if (unix_target.empty() || unix_folder.empty()) return false;
  if (!start_on_linux(L"Z:\\bin\\ln -s \"" + to_wide(unix_target) + L"\" \"" +
                      to_wide(unix_folder + "/" + to_utf8(link.filename().wstring())) + L"\"")) {
    return false;
  }
  return seen_within_5s(
      [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

bool remove_symbolic_link(const fs::path& link) {
  if (RemoveDirectoryW(link.c_str()) || DeleteFileW(link.c_str())) return true;
  const std::string unix_link = unix_file_name(link);
  return !unix_link.empty() && start_on_linux(L"Z:\\bin\\rm \"" + to_wide(unix_link) + L"\"") &&
         seen_within_5s(
             [&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

SubstDrive::SubstDrive(const fs::path& target) : target_(target.wstring()) {
  std::wstring free;
  for (wchar_t letter = L'P'; letter <= L'Y' && free.empty(); ++letter) {
    const std::wstring candidate{letter, L':'};
    if (!drive_answers(candidate)) free = candidate;
  }
  if (free.empty()) return;
  if (DefineDosDeviceW(0, free.c_str(), target_.c_str())) {
    if (drive_answers(free)) {
      drive_ = free;
      return;
    }
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, free.c_str(),
                     target_.c_str());
  }
  // Wine maps its drives by links in the prefix's dosdevices folder, where C: is too.
  const std::string unix_c = unix_file_name(L"C:\\");
  const std::string unix_target = unix_file_name(target);
  const size_t c = unix_c.rfind("/c:");
  if (c == std::string::npos || unix_target.empty()) return;
  link_ = unix_c.substr(0, c + 1) + static_cast<char>(free[0] - L'A' + 'a') + ":";
  if (start_on_linux(L"Z:\\bin\\ln -s \"" + to_wide(unix_target) + L"\" \"" + to_wide(link_) +
                     L"\"") &&
      seen_within_5s([&] { return drive_answers(free); })) {
    drive_ = free;
  }
}

SubstDrive::~SubstDrive() {
  if (drive_.empty()) return;
  if (link_.empty()) {
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive_.c_str(),
                     target_.c_str());
  } else if (start_on_linux(L"Z:\\bin\\rm \"" + to_wide(link_) + L"\"")) {
    seen_within_5s([&] { return !drive_answers(drive_); });
  }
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
