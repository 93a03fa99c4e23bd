#include "project/project.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "config_cases.h"
#include "probes/tool_run.h"
#include "test_support.h"

namespace {

TEST(ProjectTest, ReadConfigLines) {
  for (const auto& c : kConfigCases) {
    EXPECT_EQ(parse_config(c.file), c.expected) << c.name;
  }
}

TEST(ProjectTest, ReadConfigFromFileOrDefaults) {
  std::vector<ConfigFileCase> cases = portable_config_files("File too large");
  cases.insert(
      cases.end(),
      {
          {"link to a file",
           [](const fs::path& at) {
             write_file(at.parent_path() / "real.env", "FLASK_PORT=7000\n");
             fs::create_symlink("real.env", at);
           },
           Settings{{"FLASK_PORT", "7000"}}, ""},
          {"folder", [](const fs::path& at) { fs::create_directory(at); }, {}, "Is a directory"},
          {"FIFO",
           [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
           {},
           "Not a regular file"},
          {"dangling link",
           [](const fs::path& at) { fs::create_symlink("gone.env", at); },
           {},
           "No such file or directory"},
          {"device",
           [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
           {},
           "Not a regular file"},
      });
  expect_config_files(cases, "vaskel");
}

// Ends a child process when the test is done with it.
struct Ended {
  const pid_t& pid;
  ~Ended() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// A file may grow between the look at its size and the end of its read: past the bound
// it is refused all the same, never taken cut. Such a file here is a process's
// environment under /proc, of size 0 to stat and more than 1 MiB to read.
TEST(ProjectTest, SettingsGrownPastTheBoundSinceTheirSizeWasTakenAreRefused) {
  std::vector<std::string> variables;
  for (int i = 0; i < 9; ++i)
    variables.push_back("V" + std::to_string(i) + "=" + std::string(120000, 'x'));
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const char* argv[] = {"sleep", "60", nullptr};
  pid_t pid = -1;
  const Ended ended{pid};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), envp.data()),
            0);
  const fs::path environment = "/proc/" + std::to_string(pid) + "/environ";
  // Empty for the first moments after the start.
  EXPECT_TRUE(poll_until([&] { return read_file(environment).size() > 1048576; },
                         std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  TempDir dir;
  const fs::path config = dir.path() / "config.env";
  fs::create_symlink(environment, config);
  struct stat info {};
  ASSERT_EQ(stat(config.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  std::string error;
  const int descriptors = open_descriptor_count();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_config(config, error), std::nullopt);
    // Refused at the first read that passed the bound: how far that was is the system's
    // way of reading, never less than a byte over 1 MiB.
    const std::string prefix = "File too large (";
    ASSERT_TRUE(error.starts_with(prefix) && error.ends_with(" bytes)")) << error;
    const std::string count = error.substr(prefix.size(), error.size() - prefix.size() - 7);
    EXPECT_GT(std::stoull(count), 1048576u) << error;
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// Opening a FIFO for reading would hand a waiting writer a reader: it is never opened.
TEST(ProjectTest, SettingsFifoIsNeverOpened) {
  TempDir dir;
  const fs::path fifo = dir.path() / "config.env";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writer_got_in{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    writer_got_in = true;
    if (fd >= 0) close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string error;
  EXPECT_EQ(read_config(fifo, error), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(writer_got_in);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
  writer.join();
  close(reader);
}

TEST(ProjectTest, ParsePort) {
  for (const auto& [text, port] : kPortCases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(ProjectTest, InterpreterChoiceIsAskedAnewEachTime) {
  TempDir dir;
  const fs::path bin = dir.path() / "venv" / "bin";
  EXPECT_EQ(get_python_executable(dir.path()), "python3");
  write_file(bin / "python", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(bin / "python"));
  write_file(bin / "python3", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(bin / "python3"));
}

// What a venv keeps after the system's Python it was made from has been upgraded away.
TEST(ProjectTest, DanglingInterpreterLinkIsPassedOver) {
  TempDir dir;
  const fs::path bin = dir.path() / "venv" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(dir.path() / "python3.9-gone", bin / "python3");
  EXPECT_EQ(get_python_executable(dir.path()), "python3");
  fs::create_symlink("python3", bin / "python");  // a link to the dangling link
  EXPECT_EQ(get_python_executable(dir.path()), "python3");
  fs::remove(bin / "python");
  write_file(bin / "python", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(bin / "python"));
  write_file(dir.path() / "python3.9-gone", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(bin / "python3"));
}

// Runs a copy of the discovery helper from `exe` and returns what it printed.
std::string project_dir_seen_from(const fs::path& exe) {
  const auto out = run_hidden_tool(exe.string(), {});
  return out ? *out : "(did not run)";
}

TEST(ProjectTest, FindProjectDirFromTheRealExecutable) {
  TempDir tmp;
  const fs::path project = tmp.path() / "proj ção [x] {y} $z";
  const fs::path sub = project / "launcher";
  fs::create_directories(sub);
  const fs::path exe = sub / "vaskel";
  fs::copy_file(PRINT_PROJECT_DIR, exe);

  // Nothing marks a project: the executable's own folder.
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub) + "\n");
  // run_prod.py only in the parent: the parent.
  write_file(project / "run_prod.py", "");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(project) + "\n");
  // In both: the executable's folder wins. Any kind of entry counts.
  fs::create_directory(sub / "run_prod.py");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub) + "\n");
  fs::remove(sub / "run_prod.py");
  // A link whose target is gone is still an entry of that name.
  fs::create_symlink(tmp.path() / "gone", sub / "run_prod.py");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub) + "\n");
  fs::remove(sub / "run_prod.py");

  // Started through a symbolic link elsewhere: the real executable's place counts.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "run_prod.py", "");
  fs::create_symlink(exe, elsewhere / "vaskel");
  EXPECT_EQ(project_dir_seen_from(elsewhere / "vaskel"), path_text(project) + "\n");
}

}  // namespace
