// Running a command-line tool hidden and reading what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs `tool`, found through the folders of the executable search path, with `args`,
// without a console window, and waits for it. Standard error is discarded, standard
// output is returned whole as bytes. Empty when the tool cannot be started or ends
// with a non-zero exit status.
std::optional<std::string> run_hidden_tool(const std::string& tool,
                                           const std::vector<std::string>& args);

// Runs `tool` the same way with both outputs discarded and waits for it; whether it
// started and how it ended are not reported.
void run_tool_silently(const std::string& tool, const std::vector<std::string>& args);

// Turns bytes written in the console's OEM code page into UTF-8, never failing on a
// byte. Where tools write UTF-8 already, invalid bytes are dropped.
std::string oem_to_utf8(const std::string& bytes);
