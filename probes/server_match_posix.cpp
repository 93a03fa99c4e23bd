// Linux: where a server's script really is, found as the kernel finds it for the
// process that runs it, and compared with the project folder found the same way.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "probes/process_table.h"
#include "probes/server_match.h"

namespace {

std::optional<std::string> link_target(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

// The path of what `fd` has open, as the kernel names it from this process's root.
std::optional<std::string> path_of(int fd) {
  return link_target("/proc/self/fd/" + std::to_string(fd));
}

// The folder `path` leads to from `root`, as a process whose root folder that is would
// reach it: ".." never climbs above `root`, and a link to an absolute path starts at
// `root` again. The kernels before 5.6 have no openat2; a process there is taken to
// share this one's root, as a process of this user nearly always does.
int open_folder_inside(int root, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return openat(root, ("./" + path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether errno, after a path led nowhere, says that it leads nowhere: anything else
// (descriptors or memory short) says nothing of the path.
bool leads_nowhere() {
  return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM ||
         errno == ELOOP || errno == ENAMETOOLONG || errno == EXDEV;
}

// `path` is `folder` or lies below it, whole names compared in their letter case.
bool is_within(const std::string& path, std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return path == folder || path.starts_with(folder + '/');
}

}  // namespace

ProjectFolder project_folder(const std::string& text) {
  // Where the kernel cannot tell now, the path as given: the launcher's own is found
  // with its links resolved already.
  const Descriptor folder{open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return {text, text};
  return {text, path_of(folder.fd).value_or(text)};
}

std::optional<bool> project_script_check(long pid, const std::string& script,
                                         const ProjectFolder& folder) {
  const size_t slash = script.rfind('/');
  const std::string name = slash == std::string::npos ? script : script.substr(slash + 1);
  if (name != "run_prod.py" && name != "main.py") return false;
  if (folder.resolved.empty() || script.empty()) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  const Descriptor root{open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return leads_nowhere() ? std::optional(false) : std::nullopt;
  // The folder the script lies in, named from the process's root.
  std::string inside = slash == std::string::npos ? "." : script.substr(0, slash + 1);
  if (!script.starts_with('/')) {
    // The working folder and the root as this process sees them: the first lies in the
    // second, unless the process left it behind when it changed its root.
    const auto working_dir = read_process_working_dir(pid);
    const auto root_path = link_target(proc + "/root");
    if (!working_dir || !root_path) return std::nullopt;
    if (*root_path != "/") {
      if (!is_within(*working_dir, *root_path)) return false;
      inside = working_dir->substr(root_path->size()) + "/" + inside;
    } else {
      inside = *working_dir + "/" + inside;
    }
  }
  const Descriptor dir{open_folder_inside(root.fd, inside)};
  if (dir.fd < 0) return leads_nowhere() ? std::optional(false) : std::nullopt;
  struct stat entry {};
  if (fstatat(dir.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return leads_nowhere() ? std::optional(false) : std::nullopt;
  }
  const auto dir_path = path_of(dir.fd);
  if (!dir_path) return std::nullopt;
  return is_within(*dir_path, folder.resolved);
}
