// Running a command-line tool hidden and reading what it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How long a tool may run. A hung one (a WMI query that never answers) would
// otherwise hold the window for good: it is ended then, and the run has failed.
inline constexpr std::chrono::milliseconds kToolTimeLimit{30000};

// The most a tool run reads: far above what netstat or PowerShell print on any real
// machine (a few MB at most), so that a tool gone wild cannot eat the launcher's
// memory. A run that prints more has failed.
inline constexpr size_t kToolOutputLimit = size_t{16} << 20;

// Runs `tool`, found through the folders of the executable search path, with `args`,
// without a console window, and waits for it, reading its output until the pipe is
// closed (on Windows: or the tool has ended, and whatever it left running is ended).
// Standard error is discarded, standard output is returned whole as bytes.
// Empty when the tool cannot be started, ends with a non-zero exit status, prints
// more than kToolOutputLimit, or has not ended within `limit` of its start (it is
// killed then). Nothing of the run outlives it: on Windows a tool that its job and its
// handle cannot end is ended with taskkill; where the tool had no job, what it left
// running is ended once the run is over, whether it ended by itself or was ended; and
// the run returns within seconds of `limit` even when its output cannot be cancelled.
std::optional<std::string> run_hidden_tool(const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit = kToolTimeLimit);

// Runs `tool` the same way with both outputs discarded and waits for it, killing it
// when it still runs `limit` after the call; whether it started and how it ended are
// not reported.
void run_tool_silently(const std::string& tool, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = kToolTimeLimit);

// Turns bytes written in the console's OEM code page into UTF-8, never failing on a
// byte. Where tools write UTF-8 already, invalid bytes are dropped.
std::string oem_to_utf8(const std::string& bytes);
