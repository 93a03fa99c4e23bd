#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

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

// Binds `port`, or a free port when it is 0, which `port` then holds.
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

}  // namespace

Listener::Listener() {
  fd_ = bound_socket(port_);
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
  close(bound_socket(port));
  return port;
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}
