#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "project/platform.h"

namespace fs = std::filesystem;

fs::path own_executable_path(std::string& error) {
  char target[4096];
  const ssize_t n = readlink("/proc/self/exe", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) == sizeof target) {
    error = n < 0 ? std::strerror(errno) : std::strerror(ENAMETOOLONG);
    return {};
  }
  const std::string exe(target, static_cast<size_t>(n));
  // The kernel's link holds the resolved path already; realpath settles a folder link
  // made on the way since.
  char* resolved = realpath(exe.c_str(), nullptr);
  if (resolved == nullptr) {
    error = std::strerror(errno);
    return {};
  }
  fs::path path(resolved);
  free(resolved);
  return path;
}

std::string path_to_utf8(const fs::path& path) { return path.native(); }

fs::path utf8_to_path(const std::string& text) { return fs::path(text); }

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::vector<fs::path> interpreter_candidates(const fs::path& project_dir) {
  return {project_dir / "venv" / "bin" / "python3", project_dir / "venv" / "bin" / "python"};
}

std::string default_interpreter_name() { return "python3"; }

bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string too_large_text(std::uintmax_t size) {
  return std::string(std::strerror(EFBIG)) + " (" + std::to_string(size) + " bytes)";
}

std::optional<std::string> read_regular_file(const fs::path& path, std::string& error,
                                             std::uintmax_t max_bytes) {
  error.clear();
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  const auto fail = [&](int code) -> std::optional<std::string> {
    error = code == 0 ? "Not a regular file" : std::strerror(code);
    return std::nullopt;
  };
  // Opening a FIFO would wait for a writer, and opening a device may act on it: the
  // entry's kind is looked at first, and again on the open file, should the entry
  // have been swapped in between.
  if (stat(path.c_str(), &info) != 0) return fail(errno);
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail(0);
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string bytes;
  int failure = 0;
  if (fstat(fd, &info) != 0) {
    failure = errno;
  } else if (!S_ISREG(info.st_mode)) {
    failure = S_ISDIR(info.st_mode) ? EISDIR : 0;
  } else if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    close(fd);
    error = too_large_text(static_cast<std::uintmax_t>(info.st_size));
    return std::nullopt;
  } else {
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > max_bytes) break;  // grown since: checked below
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        failure = errno;
        break;
      }
    }
  }
  const bool read_whole = failure == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!read_whole) return fail(failure);
  if (bytes.size() > max_bytes) {
    error = too_large_text(bytes.size());
    return std::nullopt;
  }
  return bytes;
}
