// What finding the project and its interpreter needs from the operating system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The running executable's absolute path with symbolic links (and, on Windows,
// junctions) resolved.
std::filesystem::path own_executable_path();

// Whether `path` names an entry of any kind. A link counts as itself, whether its
// target exists or not.
bool entry_exists(const std::filesystem::path& path);

// The interpreters to try below the project folder, best first.
std::vector<std::filesystem::path> interpreter_candidates(const std::filesystem::path& project_dir);

// The interpreter's command name when no candidate exists.
std::string default_interpreter_name();
