#include <windows.h>

#include <system_error>

#include "project/platform.h"

namespace fs = std::filesystem;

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
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(buffer), ec);
  return ec ? fs::path(buffer) : resolved;
}

std::vector<fs::path> interpreter_candidates(const fs::path& project_dir) {
  return {project_dir / "venv" / "Scripts" / "pythonw.exe",
          project_dir / "venv" / "Scripts" / "python.exe"};
}

std::string default_interpreter_name() { return "python"; }
