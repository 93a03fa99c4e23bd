// What finding the project and its interpreter needs from the operating system.
#pragma once

#include <filesystem>
#include <optional>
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

// Whether `path` names an entry once links are followed: a dangling link does not.
bool exists_following_links(const std::filesystem::path& path);

// The whole content of the regular file at `path`, links followed, read without ever
// waiting: an entry of another kind (a FIFO, a device) is not opened. Empty, with
// `error` left empty, when there is no entry of that name at all; empty with the
// system's description in `error` when the entry is no regular file or cannot be read
// whole.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::string& error);
