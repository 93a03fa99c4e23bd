#include "project/project.h"

#include <string_view>
#include <system_error>

#include "probes/text.h"
#include "project/platform.h"

namespace fs = std::filesystem;

namespace {

// Notepad saves "Unicode" as UTF-16 and "UTF-8" with a byte order mark.
std::string settings_text(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), true);
  return drop_invalid_utf8(without_utf8_bom(bytes));
}

}  // namespace

ProjectPaths project_paths(const fs::path& project_dir) {
  ProjectPaths paths;
  paths.PROJECT_DIR = project_dir;
  paths.CONFIG_PATH = project_dir / "config.env";
  paths.RUN_PROD_PATH = project_dir / "run_prod.py";
  paths.LOG_DIR = project_dir / "logs";
  paths.LOG_PATH = paths.LOG_DIR / "server.log";
  return paths;
}

fs::path project_dir_for_executable(const fs::path& executable) {
  const fs::path exe_dir = executable.parent_path();
  for (const fs::path& candidate : {exe_dir, exe_dir.parent_path()}) {
    if (entry_exists(candidate / "run_prod.py")) return candidate;
  }
  return exe_dir;
}

std::optional<fs::path> find_project_dir(std::string& error) {
  error.clear();
  const fs::path executable = own_executable_path(error);
  if (executable.empty()) return std::nullopt;
  return project_dir_for_executable(executable);
}

Settings parse_config(const std::string& bytes) {
  Settings settings{{"FLASK_PORT", "5000"}};
  for (const auto& raw : split_lines(settings_text(bytes))) {
    const std::string line = trim_unicode_space(raw);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    settings[trim_unicode_space(std::string_view(line).substr(0, eq))] =
        trim_unicode_space(std::string_view(line).substr(eq + 1));
  }
  return settings;
}

std::optional<Settings> read_config(const fs::path& config_path, std::string& error) {
  error.clear();
  // No settings file comes near this; a larger one is a mistake, and reading it whole
  // could take all the memory there is.
  constexpr std::uintmax_t kMaxConfigBytes = 1024 * 1024;
  const auto bytes = read_regular_file(config_path, error, kMaxConfigBytes);
  if (!bytes && !error.empty()) return std::nullopt;
  return parse_config(bytes ? *bytes : std::string());
}

std::optional<int> parse_port(const std::string& text) {
  if (!is_decimal_digits(text)) return std::nullopt;
  const size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;
  const std::string digits = text.substr(first);
  if (digits.size() > 5) return std::nullopt;
  const int port = std::stoi(digits);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string get_python_executable(const fs::path& project_dir) {
  for (const auto& candidate : interpreter_candidates(project_dir)) {
    if (exists_following_links(candidate)) return path_text(candidate);
  }
  return default_interpreter_name();
}

std::string path_text(const fs::path& path) {
  return path_to_utf8(fs::path(path).make_preferred());
}

fs::path path_from_text(const std::string& text) { return utf8_to_path(text); }
