#include <windows.h>

#include <string_view>
#include <system_error>

#include "probes/windows_util.h"
#include "project/platform.h"

namespace fs = std::filesystem;

namespace {

// The path the system opens for `path`, every link and junction on the way followed;
// empty when it cannot tell. The C++ library resolves nothing on Windows.
fs::path final_path(const fs::path& path) {
  const OwnedHandle file(CreateFileW(path.c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n);  // n is the size needed, its null included
  }
  return fs::path(without_extended_prefix(buffer));
}

}  // namespace

fs::path own_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const fs::path resolved = final_path(fs::path(buffer));
  return resolved.empty() ? fs::path(buffer) : resolved;
}

bool entry_exists(const fs::path& path) {
  // The attributes of a link are its own: a link whose target is gone still counts.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<fs::path> interpreter_candidates(const fs::path& project_dir) {
  return {project_dir / "venv" / "Scripts" / "pythonw.exe",
          project_dir / "venv" / "Scripts" / "python.exe"};
}

std::string default_interpreter_name() { return "python"; }
