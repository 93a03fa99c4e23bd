#include "probes/tool_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <sstream>

#include "probes/text.h"
#include "test_support.h"

namespace {

class ToolRunTest : public ::testing::Test {
 protected:
  TempDir tools;
  PathPrefix on_path{tools.path()};
};

TEST_F(ToolRunTest, CapturesStandardOutputOnly) {
  write_script(tools.path() / "mixed", "printf 'one\\ntwo\\r\\nthree\\rfour'\necho noise >&2\n");
  const auto out = run_hidden_tool("mixed", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(split_lines(*out), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(ToolRunTest, PassesArgumentsUnchanged) {
  write_script(tools.path() / "echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  EXPECT_EQ(run_hidden_tool("echoargs", {"a b", "", "\"q\"", "$HOME", "ção"}),
            "[a b][][\"q\"][$HOME][ção]");
}

TEST_F(ToolRunTest, NonZeroExitIsAFailure) {
  write_script(tools.path() / "fails", "echo partial\nexit 3\n");
  EXPECT_EQ(run_hidden_tool("fails", {}), std::nullopt);
}

TEST_F(ToolRunTest, MissingToolIsAFailure) {
  EXPECT_EQ(run_hidden_tool("vaskel-no-such-tool", {}), std::nullopt);
}

TEST_F(ToolRunTest, LargeOutputIsReadWhole) {
  write_script(tools.path() / "big",
               "i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done\n");
  const auto out = run_hidden_tool("big", {});
  ASSERT_TRUE(out);
  const auto lines = split_lines(*out);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.back(), "line19999");
}

// No real tool prints megabytes; one that does is not read on without end: up to the
// bound its output counts, one byte past it the run has failed.
TEST_F(ToolRunTest, OutputIsBounded) {
  const struct {
    size_t bytes;
    bool read;
  } cases[] = {{kToolOutputLimit, true}, {kToolOutputLimit + 1, false}};
  for (const auto& c : cases) {
    write_script(tools.path() / "flood", "head -c " + std::to_string(c.bytes) + " /dev/zero\n");
    const auto out = run_hidden_tool("flood", {});
    EXPECT_EQ(out.has_value(), c.read) << c.bytes << " bytes";
    if (out) {
      EXPECT_EQ(out->size(), c.bytes);
    }
  }
}

TEST_F(ToolRunTest, SilentRunWaitsForTheTool) {
  const fs::path marker = tools.path() / "marker";
  write_script(tools.path() / "slow",
               "sleep 0.2; echo out; echo err >&2; touch '" + marker.string() + "'; exit 5\n");
  run_tool_silently("slow", {});
  EXPECT_TRUE(fs::exists(marker));
  run_tool_silently("vaskel-no-such-tool", {});
}

// Seconds are no hang: a tool that closes its output and ends 4 s later is waited
// for, and its output counts.
TEST_F(ToolRunTest, AToolThatEndsSecondsAfterItsOutputIsWaitedFor) {
  using namespace std::chrono_literals;
  write_script(tools.path() / "lingers", "echo out; exec >&-; sleep 4\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_hidden_tool("lingers", {}), "out\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

// Slow: every case runs to the time limit, so they run side by side.
TEST_F(ToolRunTest, AToolThatNeverEndsIsKilledAtTheLimitAndFails) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* body;  // each records its PID, and a helper's, in <name>.pid
    bool silent;
  };
  const Case cases[] = {
      {"hangs", "echo partial; exec sleep 600\n", false},
      {"closes-output-then-hangs", "echo partial; exec >&-; exec sleep 600\n", false},
      // The tool ends at once, but a helper it left keeps the pipe open.
      {"helper-holds-the-pipe", "sleep 600 & echo $! >>\"$0.pid\"; echo partial\n", false},
      {"hangs-silently", "exec sleep 600\n", true},
  };
  std::vector<std::future<std::pair<std::optional<std::string>, std::chrono::milliseconds>>> runs;
  // All written before any runs: a script still open for writing in one thread while
  // another starts a tool cannot be executed ("Text file busy").
  for (const auto& c : cases) {
    write_script(tools.path() / c.name, std::string("echo $$ >>\"$0.pid\"\n") + c.body);
  }
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto start = std::chrono::steady_clock::now();
      std::optional<std::string> out;
      if (c.silent) {
        run_tool_silently(c.name, {});
      } else {
        out = run_hidden_tool(c.name, {});
      }
      return std::pair(out, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start));
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto [out, took] = runs[i].get();
    const Case& c = cases[i];
    EXPECT_EQ(out, std::nullopt) << c.name;
    // 30 s, whatever the constant says: slow WMI queries take seconds, and the window
    // may be held no longer.
    EXPECT_GE(took, 29900ms) << c.name;
    EXPECT_LT(took, 33s) << c.name;
    // The tool itself is gone (killed and reaped); a helper it left is not ours to end.
    std::istringstream pids(read_file(tools.path() / (std::string(c.name) + ".pid")));
    long pid = 0;
    ASSERT_TRUE(pids >> pid) << c.name;
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << c.name << " still runs";
    while (pids >> pid) kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace
