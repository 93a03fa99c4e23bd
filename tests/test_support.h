// Temporary folders, files and stand-in tools for the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& name_hint = "vaskel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Asks `done` every 10 ms until it answers true (then true) or `deadline` has passed
// (then false).
template <typename Done>
bool poll_until(Done&& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// Writes an executable shell script.
void write_script(const fs::path& path, const std::string& body);

// Puts a folder first on PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& dir);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string saved_;
};

// A TCP listener on 127.0.0.1 at a free port, closed with the object.
class Listener {
 public:
  // Its port reserved as free_port's.
  Listener();
  // On a given port of 127.0.0.1 (Linux tests only).
  explicit Listener(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // Takes one connection that is already waiting and closes it, so that the queue
  // never fills.
  void accept_one();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens right now, reserved for this process's
// life: no other test's port helper, C++ or Python (tests/e2e/support.py), hands it
// out while this process lives. (On Windows, not reserved: those tests run one at a
// time.)
int free_port();

// How many descriptors (handles, on Windows) this process holds open.
int open_descriptor_count();
