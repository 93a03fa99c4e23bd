#include "probes/listener.h"

#include <gtest/gtest.h>

#include "netstat_cases.h"
#include "probes/text.h"
#include "test_support.h"

namespace {

TEST(ListenerTest, NetstatLines) {
  for (const auto& c : kNetstatCases) {
    EXPECT_EQ(find_listening_pid(split_lines(kHeader + c.lines), 5000), c.pid) << c.name;
  }
}

TEST(ListenerTest, RunsNetstatWithItsArguments) {
  TempDir tools;
  const fs::path args_file = tools.path() / "args";
  write_script(tools.path() / "netstat",
               "printf '%s\\n' \"$@\" > '" + args_file.string() +
                   "'\n"
                   "printf 'Proto Local Foreign State PID\\r\\n"
                   "  TCP    0.0.0.0:6123   0.0.0.0:0   LISTENING   99\\r\\n'\n");
  PathPrefix on_path(tools.path());
  EXPECT_EQ(get_listening_pid(6123), 99);
  EXPECT_EQ(read_file(args_file), "-ano\n-p\nTCP\n");
  EXPECT_EQ(get_listening_pid(6124), std::nullopt);
}

TEST(ListenerTest, FailingNetstatMeansNoListener) {
  TempDir tools;
  write_script(tools.path() / "netstat",
               "echo '  TCP    0.0.0.0:6123   0.0.0.0:0   LISTENING   99'\nexit 1\n");
  PathPrefix on_path(tools.path());
  EXPECT_EQ(get_listening_pid(6123), std::nullopt);
}

}  // namespace
