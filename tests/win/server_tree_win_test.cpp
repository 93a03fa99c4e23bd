// The server's whole process tree under Stop and under closing the window: a tree
// with a hole, and the venv's redirector whose job lets the server's workers break
// away.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <thread>
#include <vector>

#include "launcher/server_child.h"
#include "probes/port_probe.h"
#include "probes/text.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "win_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tree_probe's words after the pids file, and how many processes the tree starts and
// how many of them run on.
struct Tree {
  std::vector<std::string> shape;
  size_t processes;
  size_t left_running;
};
// The child waits; the process it started ended after starting the worker.
const Tree kHole{{"start", "start-exit", "listen", "PORT"}, 3, 2};
// The redirector runs the server in a job that lets the worker break away.
const Tree kRedirector{{"redirect", "start", "listen", "PORT"}, 3, 3};

class ServerTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill refuses /T, as Wine's does; a server's tree must go all the same.
    install_stand_in(tools.path(), "taskkill", "", 1);
    std::string error;
    log = open_log_for_append(tmp.path() / "server.log", error);
    ASSERT_TRUE(log) << error;
  }

  void TearDown() override {
    for (const DWORD pid : recorded_pids()) {
      const OwnedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
      if (process.valid()) TerminateProcess(process.get(), 1);
    }
    if (child) release_server_child(*child);
    if (log) close_log(*log);
  }

  // Launches the tree and waits until all of it has started and listens.
  void launch(const Tree& tree) {
    std::vector<std::string> args{path_text(pids_file)};
    for (const auto& word : tree.shape) {
      args.push_back(word == "PORT" ? std::to_string(port) : word);
    }
    std::string error;
    child = launch_server_child(path_text(helper_program("tree_probe.exe")), args, tmp.path(), *log,
                                copy_environment(), {"A", "b"}, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(poll_until(
        [&] {
          return recorded_pids().size() == tree.processes && is_port_open(port) &&
                 running_pids().size() == tree.left_running;
        },
        Clock::now() + 10s))
        << read_file(pids_file);
  }

  std::vector<DWORD> recorded_pids() const {
    std::vector<DWORD> pids;
    std::error_code ec;
    if (!fs::exists(pids_file, ec)) return pids;
    for (const auto& line : split_lines(read_file(pids_file))) {
      if (!line.empty() && line.find(' ') == std::string::npos) {
        pids.push_back(static_cast<DWORD>(std::stoul(line)));
      }
    }
    return pids;
  }

  std::vector<DWORD> running_pids() const {
    std::vector<DWORD> running;
    for (const DWORD pid : recorded_pids()) {
      const OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
      if (process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
        running.push_back(pid);
      }
    }
    return running;
  }

  TempDir tmp{"vaskel-tree"};
  TempDir tools{"vaskel-tools"};
  ScopedEnv path{"PATH", path_text(tools.path())};
  const fs::path pids_file = tmp.path() / "pids.txt";
  const int port = free_port();
  std::optional<LogFile> log;
  std::optional<ServerChild> child;
};

// A server left running when the window closes runs on, its workers too: the
// launcher only lets go of its handles.
TEST_F(ServerTreeTest, ClosingWithoutStoppingLeavesTheTreeRunning) {
  launch(kRedirector);
  const auto before = running_pids();
  release_server_child(*child);
  child.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(running_pids(), before);
  EXPECT_TRUE(is_port_open(port));
}

struct StopCase {
  const char* name;
  Tree tree;
  bool taskkill_hangs;
};

class StopTreeTest : public ServerTreeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTreeTest, EndsTheWholeTreeWithinTheGrace) {
  if (GetParam().taskkill_hangs) write_file(tools.path() / "taskkill.sleep", "600000");
  launch(GetParam().tree);
  const auto grace = 3s;
  const auto click = Clock::now();
  stop_server_child(*child, grace);
  const auto took = Clock::now() - click;
  EXPECT_TRUE(child_has_ended(*child));
  EXPECT_TRUE(poll_until([&] { return running_pids().empty(); }, click + grace))
      << "running: " << running_pids().size() << " of " << read_file(pids_file);
  EXPECT_TRUE(poll_until([&] { return !is_port_open(port); }, click + grace));
  EXPECT_LT(took, grace);
}

INSTANTIATE_TEST_SUITE_P(Trees, StopTreeTest,
                         ::testing::Values(StopCase{"Hole", kHole, false},
                                           StopCase{"HoleTaskkillHangs", kHole, true},
                                           StopCase{"Redirector", kRedirector, false},
                                           StopCase{"RedirectorTaskkillHangs", kRedirector, true}),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
