// Which process listens on a TCP port, according to netstat.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The PID of the first line of `netstat -ano -p TCP` output that listens on `port`.
// A line listens when its state is LISTENING, or when its foreign address is the
// wildcard netstat writes for listening sockets in every language.
std::optional<long> find_listening_pid(const std::vector<std::string>& netstat_lines, int port);

// Runs netstat; none when it cannot run or nothing listens on `port`.
std::optional<long> get_listening_pid(int port);
