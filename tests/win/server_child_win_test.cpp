#include <gtest/gtest.h>
#include <windows.h>

#include "launcher/server_child.h"
#include "probes/text.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "win_support.h"

namespace {

using namespace std::chrono_literals;

bool wait_until_ended(ServerChild& child, std::chrono::milliseconds limit) {
  return poll_until([&] { return child_has_ended(child); },
                    std::chrono::steady_clock::now() + limit);
}

// Not GetProcessHandleCount, which Wine answers with 0 whatever is open.
int handle_count() { return open_descriptor_count(); }

// Whether every handle to `path` is closed, in this process and all others: an open
// that shares nothing fails while one is left. Wine closes an ended child's handles
// shortly after the child counts as ended, so this waits a little.
bool file_becomes_free(const fs::path& path) {
  return poll_until(
      [&] {
        return OwnedHandle(
                   CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr))
            .valid();
      },
      std::chrono::steady_clock::now() + 2s);
}

class ServerChildWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Manual reset, set: the probe clears it only if it got it.
    event = OwnedHandle(CreateEventW(&inherit, TRUE, TRUE, nullptr));
    ASSERT_TRUE(event.valid());
  }
  std::string event_value() const {
    return std::to_string(reinterpret_cast<uintptr_t>(event.get()));
  }
  bool event_still_set() const { return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0; }

  TempDir tmp{"vaskel-child"};
  const fs::path work = tmp.path() / u8"pasta ção";
  const fs::path log_path = tmp.path() / "logs" / "server.log";
  OwnedHandle event;
};

TEST_F(ServerChildWinTest, ChildGetsTheLogAndNoOtherHandleAndAllHandlesCloseAfter) {
  fs::create_directories(work);
  write_file(log_path, "earlier\n");
  ScopedEnv lower("pythonioencoding", "latin-1");
  ScopedEnv mark("VASKEL_MARK", "ção");
  const EnvironmentCopy environment = copy_environment();
  // Set after the copy, as Tcl sets HOME: not the server's.
  ScopedEnv late("VASKEL_LATE", "1");
  const int handles_before = handle_count();

  std::string error;
  auto log = open_log_for_append(log_path, error);
  ASSERT_TRUE(log) << error;
  auto child =
      launch_server_child(path_text(helper_program("child_probe.exe")), {"report", event_value()},
                          work, *log, environment, {"PYTHONIOENCODING", "utf-8"}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_NE(child_pid_text(*child), "0");
  // The user may rename or delete the log while the launcher and the server hold it.
  const fs::path moved = tmp.path() / "logs" / "moved.log";
  std::error_code ec;
  fs::rename(log_path, moved, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (!ec) fs::rename(moved, log_path);
  ASSERT_TRUE(wait_until_ended(*child, 10s));
  release_server_child(*child);
  close_log(*log);

  const std::string text = read_file(log_path);
  EXPECT_TRUE(event_still_set()) << text;
  EXPECT_EQ(handles_before, handle_count());
  EXPECT_TRUE(file_becomes_free(log_path));
  EXPECT_EQ(text.rfind("earlier\nhandle=not inherited\n", 0), 0u) << text;
  EXPECT_NE(text.find("\ncwd=" + path_text(work) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nenv PYTHONIOENCODING=utf-8\nenv VASKEL_MARK=ção\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("latin-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("VASKEL_LATE"), std::string::npos) << text;
  EXPECT_NE(text.find("\nstdout-info=read\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("stdin=none"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("to standard error\n")) << text;
  // The log can go now that everyone let go of it.
  fs::rename(log_path, tmp.path() / "old.log");
  EXPECT_TRUE(fs::remove(tmp.path() / "old.log"));
}

// Started from Explorer, the launcher has no standard input; the server gets NUL.
TEST_F(ServerChildWinTest, ALauncherWithoutInputGivesTheServerNul) {
  const HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  std::string error;
  auto log = open_log_for_append(tmp.path() / "server.log", error);
  std::optional<ServerChild> child;
  if (log) {
    child = launch_server_child(path_text(helper_program("child_probe.exe")), {"report", "0"},
                                tmp.path(), *log, copy_environment(), {"A", "b"}, error);
  }
  SetStdHandle(STD_INPUT_HANDLE, own_input);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(wait_until_ended(*child, 10s));
  release_server_child(*child);
  close_log(*log);
  const std::string text = read_file(tmp.path() / "server.log");
  EXPECT_NE(text.find("\nstdin=char\n"), std::string::npos) << text;
}

// The probe does see a handle that is inherited, as any child of a plain
// CreateProcessW with inheritance on would get it.
TEST_F(ServerChildWinTest, ProbeSeesAnInheritedHandle) {
  std::wstring line = L"child_probe report " + to_wide(event_value());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(helper_program("child_probe.exe").c_str(), line.data(), nullptr,
                             nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_FALSE(event_still_set());
}

// The system's text for `code`, its "%1" naming the file.
std::string text_naming(DWORD code, const std::string& file) {
  return system_error_text(code, path_text(path_from_text(file).filename()));
}

TEST_F(ServerChildWinTest, LaunchFailuresNameTheFileAndGiveTheSystemsText) {
  fs::create_directories(work);
  std::string error;
  auto log = open_log_for_append(log_path.parent_path() / "x" / "missing-folder.log", error);
  EXPECT_FALSE(log);
  EXPECT_FALSE(error.empty());

  // A "python" on the search path that is no program: the message names where it is.
  TempDir tools("vaskel-tools");
  const fs::path fake = tools.path() / "python.exe";
  write_file(fake, "not a program\r\n");
  const fs::path not_a_program = work / "pythonw.exe";
  write_file(not_a_program, "MZ but no more");
  PathPrefix on_path(tools.path());

  log = open_log_for_append(tmp.path() / "server.log", error);
  ASSERT_TRUE(log) << error;
  const fs::path missing = tmp.path() / "missing.exe";
  const fs::path no_folder = tmp.path() / "no such folder";
  struct Case {
    std::string program;
    fs::path dir;
    std::string failing;
    DWORD code;
  };
  const Case cases[] = {
      {path_text(missing), work, path_text(missing), ERROR_FILE_NOT_FOUND},
      {"vaskel-no-such-python", work, "vaskel-no-such-python", ERROR_FILE_NOT_FOUND},
      {path_text(not_a_program), work, path_text(not_a_program), ERROR_BAD_EXE_FORMAT},
      {"python", work, path_text(fake), ERROR_BAD_EXE_FORMAT},
      {path_text(helper_program("child_probe.exe")), no_folder, path_text(no_folder),
       ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_FALSE(launch_server_child(c.program, {"report", "0"}, c.dir, *log, copy_environment(),
                                     {"A", "b"}, error));
    EXPECT_EQ(error, c.failing + ": " + text_naming(c.code, c.failing)) << c.program;
    EXPECT_EQ(error.find("%1"), std::string::npos) << error;
    EXPECT_EQ(error.find_last_of("\r\n"), std::string::npos) << error;
  }
  close_log(*log);
}

TEST_F(ServerChildWinTest, ExitStatusOnceEnded) {
  std::string error;
  auto log = open_log_for_append(tmp.path() / "server.log", error);
  ASSERT_TRUE(log) << error;
  // The probe ends with 2 when it does not know what it is asked.
  auto quick = launch_server_child(path_text(helper_program("child_probe.exe")), {"unknown"},
                                   tmp.path(), *log, copy_environment(), {"A", "b"}, error);
  auto waiting = launch_server_child(path_text(helper_program("child_probe.exe")), {"wait"},
                                     tmp.path(), *log, copy_environment(), {"A", "b"}, error);
  ASSERT_TRUE(quick && waiting) << error;
  ASSERT_TRUE(wait_until_ended(*quick, 10s));
  EXPECT_EQ(child_exit_status(*quick), 2ul);
  EXPECT_FALSE(child_has_ended(*waiting));
  EXPECT_EQ(child_exit_status(*waiting), std::nullopt);
  TerminateProcess(waiting->process, 0xC0000005);
  ASSERT_TRUE(wait_until_ended(*waiting, 10s));
  EXPECT_EQ(child_exit_status(*waiting), 0xC0000005ul);
  release_server_child(*quick);
  release_server_child(*waiting);
  close_log(*log);
}

TEST_F(ServerChildWinTest, BarePythonComesFromPathNeverTheCurrentFolder) {
  fs::create_directories(work);
  TempDir tools("vaskel-tools");
  fs::copy_file(helper_program("child_probe.exe"), tools.path() / "python.exe");
  const fs::path stray = install_stand_in(work, "python");
  PathPrefix on_path(tools.path());
  CurrentDir in_work(work);

  std::string error;
  fs::create_directories(log_path.parent_path());
  auto log = open_log_for_append(log_path, error);
  ASSERT_TRUE(log) << error;
  auto child = launch_server_child("python", {"report", "0"}, work, *log, copy_environment(),
                                   {"A", "b"}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_TRUE(wait_until_ended(*child, 10s));
  release_server_child(*child);
  close_log(*log);
  EXPECT_NE(read_file(log_path).find("cwd="), std::string::npos);
  EXPECT_FALSE(has_run(stray));
}

// The value of the "key=" line a child_probe report wrote, or "(none)".
std::string reported(const std::string& text, const std::string& key) {
  for (const auto& line : split_lines(text)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "(none)";
}

// The project's own programs stay outside: Wine 8 refuses (ERROR_INVALID_NAME) to
// start a program from a folder this deep, even by its short name.
TEST(LongPathTest, AServerInAProjectDeeperThan260CharactersStartsLogsAndStops) {
  TempDir tmp("vaskel-long");
  fs::path project = tmp.path();
  while (path_text(project).size() <= 300) project /= u8"uma pasta de nome bem comprido, ção";
  const ProjectPaths paths = project_paths(project);
  fs::create_directories(project);
  write_file(paths.RUN_PROD_PATH, "");
  TempDir tools("vaskel-tools");
  fs::copy_file(helper_program("child_probe.exe"), tools.path() / "python.exe");
  PathPrefix on_path(tools.path());

  fs::create_directory(paths.LOG_DIR);
  std::string error;
  auto log = open_log_for_append(paths.LOG_PATH, error);
  ASSERT_TRUE(log) << error;
  for (const char* mode : {"report", "wait"}) {
    auto child = launch_server_child(get_python_executable(project),
                                     {mode, "0", path_text(paths.RUN_PROD_PATH)}, project, *log,
                                     copy_environment(), {"PYTHONIOENCODING", "utf-8"}, error);
    ASSERT_TRUE(child) << mode << ": " << error;
    if (mode == std::string("wait")) {
      EXPECT_FALSE(child_has_ended(*child));
      stop_server_child(*child, 2s);
    }
    EXPECT_TRUE(wait_until_ended(*child, 10s)) << mode;
    release_server_child(*child);
  }
  close_log(*log);
  const std::string text = read_file(paths.LOG_PATH);
  const std::string cwd = reported(text, "cwd");
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(path_from_text(cwd), project, ec)) << cwd;
  EXPECT_EQ(reported(text, "stdout-info"), "read");
}

struct StopCase {
  const char* name;
  bool taskkill_on_path;
  bool taskkill_ends_it;
  std::chrono::milliseconds grace;
  bool taskkill_hangs = false;
};

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, EndsTheChildThroughTaskkillOrItsHandle) {
  const StopCase& c = GetParam();
  TempDir tmp("vaskel-stop");
  TempDir tools("vaskel-tools");
  ScopedEnv path("PATH", path_text(tools.path()));
  fs::path taskkill;
  if (c.taskkill_on_path) taskkill = install_stand_in(tools.path(), "taskkill", "", 1);
  if (c.taskkill_ends_it) write_file(tools.path() / "taskkill.kill", "");
  if (c.taskkill_hangs) write_file(tools.path() / "taskkill.sleep", "600000");

  std::string error;
  auto log = open_log_for_append(tmp.path() / "server.log", error);
  ASSERT_TRUE(log) << error;
  auto child = launch_server_child(path_text(helper_program("child_probe.exe")), {"wait"},
                                   tmp.path(), *log, copy_environment(), {"A", "b"}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_FALSE(child_has_ended(*child));
  const std::string pid = child_pid_text(*child);
  // As where Windows lets the launcher make no job for its child (a launcher in a job
  // of Windows 7's): taskkill and the handle are all Stop has.
  ASSERT_NE(child->job, nullptr);
  CloseHandle(child->job);
  child->job = nullptr;

  const auto took = time_of([&] { stop_server_child(*child, c.grace); });
  EXPECT_TRUE(child_has_ended(*child));
  if (c.taskkill_ends_it) {
    EXPECT_LT(took, c.grace / 2);
  } else {
    EXPECT_GE(took, c.grace - 50ms);
  }
  // The grace and the kill, and no more: a hung taskkill, its start included, counts
  // against the grace.
  EXPECT_LT(took, c.grace + 1000ms);
  if (c.taskkill_on_path && !c.taskkill_hangs) {
    EXPECT_EQ(recorded_args(taskkill), "/PID\n" + pid + "\n/T\n/F\n");
  }
  release_server_child(*child);
  close_log(*log);
}

// taskkill's run counts against the grace: a refusing one has seconds to start and
// answer, as a program started under a loaded Wine may need, or it would be cut off
// before it could record how it was asked.
INSTANTIATE_TEST_SUITE_P(Stop, StopTest,
                         ::testing::Values(StopCase{"TaskkillEndsTheTree", true, true, 8000ms},
                                           StopCase{"TaskkillRefuses", true, false, 3000ms},
                                           StopCase{"NoTaskkill", false, false, 400ms},
                                           StopCase{"TaskkillHangs", true, false, 2000ms, true}),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
