#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "probes/text.h"
#include "probes/tool_run.h"

extern char** environ;

namespace {

// Starts the tool with standard output on `out_fd` (or /dev/null when -1) and standard
// error on /dev/null. Returns the child's PID, or -1.
pid_t spawn_tool(const std::string& tool, const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable or `deadline` passes; false on the latter.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, milliseconds_left(deadline));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The exit status, or none when the tool has not ended by `deadline`; it is killed
// then (and reaped, which a SIGKILL makes quick).
std::optional<int> wait_for_exit(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    ended = wait_readable(pidfd, deadline);
    close(pidfd);
  } else {
    // Without pidfd (old kernels) look in short steps.
    for (siginfo_t info{};; usleep(2000)) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        break;
      }
      if (Clock::now() >= deadline) {
        ended = false;
        break;
      }
    }
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> run_hidden_tool(const std::string& tool,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn_tool(tool, args, fds[1]);
  const auto deadline = Clock::now() + limit;
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  bool closed = false;
  char buffer[4096];
  while (wait_readable(fds[0], deadline)) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Past the bound the run has failed; the tool is killed below.
      if (output.size() + static_cast<size_t>(n) > kToolOutputLimit) break;
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed = n == 0;
      break;
    }
  }
  close(fds[0]);
  const auto status = wait_for_exit(pid, closed ? deadline : Clock::now());
  if (!closed || status != 0) return std::nullopt;
  return output;
}

void run_tool_silently(const std::string& tool, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  const pid_t pid = spawn_tool(tool, args, -1);
  if (pid >= 0) wait_for_exit(pid, Clock::now() + limit);
}

std::string oem_to_utf8(const std::string& bytes) { return drop_invalid_utf8(bytes); }
