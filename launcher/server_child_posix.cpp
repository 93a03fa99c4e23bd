#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/server_child.h"
#include "probes/process_table.h"

extern char** environ;

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to `limit` for the child to end, without reaping it.
bool wait_until_ended(const ServerChild& child, std::chrono::milliseconds limit) {
  if (child.pidfd >= 0) {
    pollfd pfd{child.pidfd, POLLIN, 0};
    int rc;
    while ((rc = poll(&pfd, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return rc == 1;
  }
  // Without pidfd (old kernels) poll the state in short steps.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(2000);
  }
}

// Whether a process of group `group` may still run. Ended members that nobody has
// reaped yet count as gone: an orphaned worker's zombie waits for whatever reaps
// orphans here, and that may be nobody. A table that could not be read whole tells
// nothing: the group may run.
bool group_still_runs(pid_t group) {
  if (kill(-group, 0) != 0 && errno == ESRCH) return false;
  bool complete = true;
  const auto table = read_process_table(&complete);
  return !complete || std::any_of(table.begin(), table.end(), [&](const ProcessEntry& entry) {
    return entry.group == group && entry.state != 'Z' && entry.state != 'X';
  });
}

// Waits until nothing of `group` runs any more, up to `deadline`.
bool wait_for_group(pid_t group, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!group_still_runs(group)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

EnvironmentCopy copy_environment() {
  EnvironmentCopy copy;
  for (char** e = environ; *e != nullptr; ++e) copy.entries.emplace_back(*e);
  return copy;
}

void set_if_missing(EnvironmentCopy& environment, const std::string& name,
                    const std::string& value) {
  const std::string prefix = name + "=";
  for (const auto& entry : environment.entries) {
    if (entry.starts_with(prefix)) return;
  }
  environment.entries.push_back(prefix + value);
}

void take_charge_of_children() {
  // An "ignore" inherited from the parent would have the system reap the server behind
  // the launcher's back, its exit status lost.
  signal(SIGCHLD, SIG_DFL);
}

bool make_log_folder(const std::filesystem::path& path, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
  if (ec) error = ec.message();
  return !ec;
}

std::optional<LogFile> open_log_for_append(const std::filesystem::path& path, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return LogFile{fd};
}

void close_log(LogFile& log) {
  if (log.fd >= 0) close(log.fd);
  log.fd = -1;
}

std::optional<ServerChild> launch_server_child(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir, const LogFile& log,
    const EnvironmentCopy& environment, const std::pair<std::string, std::string>& env_override,
    std::string& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const std::string prefix = env_override.first + "=";
  const std::string assignment = prefix + env_override.second;
  std::vector<char*> envp;
  for (const auto& entry : environment.entries) {
    if (!entry.starts_with(prefix)) envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(const_cast<char*>(assignment.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The launcher's signal dispositions are Tk's business, not the server's.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = program + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return ServerChild{pid, open_pidfd(pid), std::nullopt};
}

bool child_has_ended(ServerChild& child) {
  if (child.pid < 0) return true;
  int status = 0;
  pid_t rc;
  while ((rc = waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return false;
  if (rc < 0) {
    // No status to be had (reaped by the system, say): the child has ended only when
    // its pidfd, or failing that the system, says so.
    if (child.pidfd >= 0) {
      if (!wait_until_ended(child, std::chrono::milliseconds(0))) return false;
    } else if (kill(child.pid, 0) == 0 || errno != ESRCH) {
      return false;
    }
  } else {
    if (WIFEXITED(status)) child.exit_status = static_cast<unsigned long>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) child.exit_status = 128ul + static_cast<unsigned>(WTERMSIG(status));
  }
  child.pid = -1;  // reaped, or no longer ours
  return true;
}

std::optional<unsigned long> child_exit_status(const ServerChild& child) {
  return child.exit_status;
}

void stop_server_child(ServerChild& child, std::chrono::milliseconds grace) {
  if (child.pid < 0) return;
  // The child leads its own group: its workers get the same signals, and the port is
  // free only once the last of them has gone, whether or not the child went first.
  const pid_t group = child.pid;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Workers that left the group (a session or group of their own) are found through
  // their parent links, and now: once the child has gone they are orphans. A table
  // that misses a process is read again for a moment.
  const auto table = read_process_table_until_complete(
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
  std::vector<ProcessEntry> strays;
  for (const auto& entry : with_descendants(table, child.pid)) {
    if (entry.group != group) strays.push_back(entry);
  }
  kill(-group, SIGTERM);
  signal_processes(strays, SIGTERM);
  const bool child_ended = wait_until_ended(child, grace);
  if (child_ended) child_has_ended(child);
  if (!child_ended || !wait_for_group(group, deadline) || !wait_until_all_ended(strays, deadline)) {
    kill(-group, SIGKILL);
    signal_processes(strays, SIGKILL);
    const auto limit = std::chrono::milliseconds(1000);
    if (!child_ended) wait_until_ended(child, limit);
    wait_for_group(group, std::chrono::steady_clock::now() + limit);
    wait_until_all_ended(strays, std::chrono::steady_clock::now() + limit);
  }
  child_has_ended(child);
}

void release_server_child(ServerChild& child) {
  child_has_ended(child);
  if (child.pidfd >= 0) close(child.pidfd);
  child.pidfd = -1;
  child.pid = -1;
}

std::string child_pid_text(const ServerChild& child) { return std::to_string(child.pid); }
