#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

PathPrefix::PathPrefix(const fs::path& dir) {
  const char* old = std::getenv("PATH");
  saved_ = old ? old : "";
  setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
}

PathPrefix::~PathPrefix() { setenv("PATH", saved_.c_str(), 1); }

namespace {

// Binds `port` of 127.0.0.1, or a free port when it is 0, which `port` then holds.
int bound_socket(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Every test's port helpers, in C++ and Python (tests/e2e/support.py), reserve the
// ports they hand out in this file: byte N of it, locked for writing, is port N, held
// by the test's process for its life and let go by the kernel when that process ends,
// however it ends. A port the system calls free may still be another test's, handed
// to it but not yet bound by its server.
constexpr const char* kPortReservations = "/tmp/vaskel-test-ports.lock";

// Reserves `port` for this process's life; false where another live process holds it,
// or this one handed it out already (its own locks never stop it).
bool reserve_port(int port) {
  static std::mutex mutex;
  static std::set<int> reserved;
  static int file = -1;  // kept open for the process's life: closing it drops the locks
  const std::lock_guard lock(mutex);
  if (reserved.contains(port)) return false;
  if (file < 0) {
    file = open(kPortReservations, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0) throw std::runtime_error(std::string("open ") + kPortReservations);
    fchmod(file, 0666);  // tests of other users share it
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = port;
  range.l_len = 1;
  if (fcntl(file, F_SETLK, &range) != 0) {
    if (errno == EACCES || errno == EAGAIN) return false;
    throw std::runtime_error("fcntl F_SETLK");
  }
  reserved.insert(port);
  return true;
}

// A socket bound to a free port of 127.0.0.1 that this process now holds reserved.
int reserved_socket(int& port) {
  std::vector<int> refused;  // kept bound until the end, so that the system offers others
  int fd = -1;
  try {
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      port = 0;
      refused.push_back(bound_socket(port));
      if (reserve_port(port)) {
        fd = refused.back();
        refused.pop_back();
      }
    }
  } catch (...) {
    for (const int s : refused) close(s);
    throw;
  }
  for (const int s : refused) close(s);
  if (fd < 0) throw std::runtime_error("no free port free of reservations");
  return fd;
}

}  // namespace

Listener::Listener() {
  fd_ = reserved_socket(port_);
  listen(fd_, 8);
}

Listener::Listener(int port) : port_(port) {
  fd_ = bound_socket(port_);
  listen(fd_, 8);
}

Listener::~Listener() { close(fd_); }

void Listener::accept_one() { close(accept(fd_, nullptr, nullptr)); }

int free_port() {
  int port = 0;
  close(reserved_socket(port));
  return port;
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}
