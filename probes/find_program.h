// Finding a program by name the safe way: in the folders of the search path only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// `name` as given when it holds a folder part. Otherwise the first existing file
// "<folder>\<name><extension>", trying the absolute folders of PATH in order and, in
// each, the name as given (when it has an extension) and then the extensions of
// PATHEXT in order. Unlike the system's own search, neither the current folder nor
// the launcher's folder is looked at, so a stray program there is never run. Only
// .exe and .com files count: CreateProcessW would hand a batch file to cmd.exe, whose
// parsing the quoted arguments do not follow. Empty when nothing is found.
std::optional<std::filesystem::path> find_program(const std::string& name);
