#include "probes/tool_run.h"

#include <gtest/gtest.h>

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

TEST_F(ToolRunTest, SilentRunWaitsForTheTool) {
  const fs::path marker = tools.path() / "marker";
  write_script(tools.path() / "slow",
               "sleep 0.2; echo out; echo err >&2; touch '" + marker.string() + "'; exit 5\n");
  run_tool_silently("slow", {});
  EXPECT_TRUE(fs::exists(marker));
  run_tool_silently("vaskel-no-such-tool", {});
}

}  // namespace
