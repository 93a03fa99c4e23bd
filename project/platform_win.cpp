#include <windows.h>

#include <string_view>
#include <system_error>

#include "probes/windows_util.h"
#include "project/platform.h"

namespace fs = std::filesystem;

fs::path own_executable_path(std::string& error) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      error = system_error_text(GetLastError());
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const fs::path resolved = final_path(buffer);
  return resolved.empty() ? fs::path(buffer) : resolved;
}

std::string path_to_utf8(const fs::path& path) { return to_utf8(path.native()); }

fs::path utf8_to_path(const std::string& text) { return fs::path(to_wide(text)); }

bool entry_exists(const fs::path& path) {
  // The attributes of a link are its own: a link whose target is gone still counts.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<fs::path> interpreter_candidates(const fs::path& project_dir) {
  return {project_dir / "venv" / "Scripts" / "pythonw.exe",
          project_dir / "venv" / "Scripts" / "python.exe"};
}

std::string default_interpreter_name() { return "python"; }

bool exists_following_links(const fs::path& path) {
  const OwnedHandle target(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (target.valid()) return true;
  // Only a missing entry or link target counts as absent. Anything else is there: the
  // Store's app aliases, for one, cannot be opened as files yet start as programs.
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
         code != ERROR_CANT_RESOLVE_FILENAME;
}

std::string too_large_text(std::uintmax_t size) {
  return system_error_text(ERROR_FILE_TOO_LARGE) + " (" + std::to_string(size) + " bytes)";
}

std::optional<std::string> read_regular_file(const fs::path& path, std::string& error,
                                             std::uintmax_t max_bytes) {
  error.clear();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    error = system_error_text(code);
    return std::nullopt;
  }
  // A folder is refused by the open itself ("access denied"), as Windows reports it.
  const OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    error = system_error_text(GetLastError());
    return std::nullopt;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    error = system_error_text(ERROR_BAD_FILE_TYPE);
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && static_cast<std::uintmax_t>(size.QuadPart) > max_bytes) {
    error = too_large_text(static_cast<std::uintmax_t>(size.QuadPart));
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      error = system_error_text(GetLastError());
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, n);
    if (bytes.size() > max_bytes) {  // grown since it was measured
      error = too_large_text(bytes.size());
      return std::nullopt;
    }
  }
  return bytes;
}
