#include <system_error>

#include "project/platform.h"

namespace fs = std::filesystem;

fs::path own_executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return fs::weakly_canonical(exe, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::vector<fs::path> interpreter_candidates(const fs::path& project_dir) {
  return {project_dir / "venv" / "bin" / "python3", project_dir / "venv" / "bin" / "python"};
}

std::string default_interpreter_name() { return "python3"; }
