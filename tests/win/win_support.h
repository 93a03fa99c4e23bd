// Windows-only test helpers: the helper programs built beside the tests, stand-in
// tools, and scoped changes to the environment and the current folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "test_support.h"

// A program built into the folder of the running test program.
fs::path helper_program(const std::string& file_name);

// Copies the stand-in tool (tests/win/stand_in.cpp) to `dir`\`name`.exe and returns
// the copy's path. `output` and `exit_code` are what it will print and return.
fs::path install_stand_in(const fs::path& dir, const std::string& name,
                          const std::string& output = "", int exit_code = 0);

// The arguments a stand-in recorded, one per line; empty text when it never ran.
std::string recorded_args(const fs::path& stand_in);
bool has_run(const fs::path& stand_in);

// Makes `link` a symbolic link to `target`, an existing file or folder. Wine 8 answers
// CreateSymbolicLinkW with success and makes nothing; there, the link is made on the
// Linux side below Wine, which Wine follows as Windows follows its own. False when
// neither works.
bool make_symbolic_link(const fs::path& target, const fs::path& link);

// Removes a link make_symbolic_link made. Wine's own calls cannot remove one made on
// the Linux side, and a removal of the folder holding it goes on forever.
bool remove_symbolic_link(const fs::path& link);

// A free drive letter that stands for a folder, as subst makes one, for the life of the
// object. Wine's DefineDosDeviceW names a drive that opens nothing; there, the drive is
// a link in the prefix's dosdevices folder, as Wine maps its own drives.
class SubstDrive {
 public:
  explicit SubstDrive(const fs::path& target);
  ~SubstDrive();
  SubstDrive(const SubstDrive&) = delete;
  SubstDrive& operator=(const SubstDrive&) = delete;
  // "P:"; empty when no drive could be made.
  const std::wstring& drive() const { return drive_; }

 private:
  std::wstring target_;
  std::wstring drive_;
  std::string link_;  // the Linux link that makes it, on Wine
};

// Sets (or, with no value, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Makes `dir` the current folder for the life of the object.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir);
  ~CurrentDir();
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  fs::path saved_;
};

// How long `action` took.
template <typename F>
std::chrono::milliseconds time_of(F&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}
