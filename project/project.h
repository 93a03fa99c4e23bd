// The project folder the launcher serves, the paths below it, its settings file and
// the interpreter that runs its server.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

using Settings = std::map<std::string, std::string>;

// The paths fixed once at start-up.
struct ProjectPaths {
  std::filesystem::path PROJECT_DIR;
  std::filesystem::path CONFIG_PATH;    // config.env
  std::filesystem::path RUN_PROD_PATH;  // run_prod.py
  std::filesystem::path LOG_DIR;        // logs
  std::filesystem::path LOG_PATH;       // logs/server.log
};

ProjectPaths project_paths(const std::filesystem::path& project_dir);

// The folder of the launcher's own executable, or its parent when only that holds
// run_prod.py. Empty, with the system's description in `error`, when the system does
// not tell where the executable is: any other folder would be a guess.
std::optional<std::filesystem::path> find_project_dir(std::string& error);

// The candidates step of find_project_dir, given the executable's resolved path.
std::filesystem::path project_dir_for_executable(const std::filesystem::path& executable);

// The defaults (FLASK_PORT=5000) overlaid with the KEY=VALUE lines of the file; the
// defaults alone when there is no such file. Empty, with the system's description in
// `error`, when the file is there but is no regular file or cannot be read whole.
std::optional<Settings> read_config(const std::filesystem::path& config_path, std::string& error);
// The bytes are UTF-8, with or without a byte order mark, or UTF-16 (either byte
// order) after its byte order mark.
Settings parse_config(const std::string& bytes);

// A port written in decimal digits only (leading zeros allowed), 1 to 65535.
std::optional<int> parse_port(const std::string& text);

// The venv interpreter below the project folder, asked anew at each call, or the bare
// command name found through the search path. A dangling link in the venv does not
// count as an interpreter.
std::string get_python_executable(const std::filesystem::path& project_dir);

// A path as UTF-8 text with the platform's separators, as messages show it and as
// server command lines hold it.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(const std::string& text);
