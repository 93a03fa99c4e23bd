#include <gtest/gtest.h>

#include "netstat_cases.h"
#include "probes/listener.h"
#include "probes/text.h"
#include "win_support.h"

namespace {

TEST(ListenerWinTest, NetstatLines) {
  for (const auto& c : kNetstatCases) {
    EXPECT_EQ(find_listening_pid(split_lines(kHeader + c.lines), 5000), c.pid) << c.name;
  }
}

TEST(ListenerWinTest, RunsNetstatAndReadsItsConsoleCodePage) {
  TempDir tools;
  PathPrefix on_path(tools.path());
  // A German netstat's state in the OEM code page: Ö is byte 0x99 in 437 and 850.
  const fs::path netstat = install_stand_in(
      tools.path(), "netstat",
      std::string(kHeader) + "  TCP    0.0.0.0:6123   0.0.0.0:0   ABH\x99REN   99\r\n");
  EXPECT_EQ(get_listening_pid(6123), 99);
  EXPECT_EQ(recorded_args(netstat), "-ano\n-p\nTCP\n");
  EXPECT_EQ(get_listening_pid(6124), std::nullopt);
}

TEST(ListenerWinTest, FailingNetstatMeansNoListener) {
  TempDir tools;
  PathPrefix on_path(tools.path());
  install_stand_in(tools.path(), "netstat",
                   "  TCP    0.0.0.0:6123   0.0.0.0:0   LISTENING   99\r\n", 1);
  EXPECT_EQ(get_listening_pid(6123), std::nullopt);
}

}  // namespace
