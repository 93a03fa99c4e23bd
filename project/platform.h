// What finding the project and its interpreter needs from the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The running executable's absolute path with symbolic links (and, on Windows,
// junctions) resolved; empty, with the system's description in `error`, when the
// system does not tell it.
std::filesystem::path own_executable_path(std::string& error);

// A path as UTF-8 text, never failing: on Windows a name the system allows but UTF-16
// cannot express (an unpaired surrogate) shows U+FFFD there. And back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(const std::string& text);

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
// whole. A file larger than `max_bytes` is not read: its error names its size.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::string& error,
                                             std::uintmax_t max_bytes);

// The error text of a file of `size` bytes refused as too large.
std::string too_large_text(std::uintmax_t size);
