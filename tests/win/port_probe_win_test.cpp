#include <gtest/gtest.h>

#include <chrono>

#include "probes/port_probe.h"
#include "probes/probe_socket_win.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Windows takes the request from Windows 10 on; Wine refuses it, and there a refused
// connection answers at once anyway. Either way the request is made, before the
// connection, and the probe's answers come at once, long before its time limit.
TEST(ProbeSocketWinTest, AsksForNoSynRetransmissionsAndAnswersAtOnce) {
  const ProbeSocket probe = open_probe_socket();
  ASSERT_NE(probe.handle, INVALID_SOCKET);
  closesocket(probe.handle);
  ASSERT_TRUE(probe.no_syn_retransmissions.has_value());
  RecordProperty("no_syn_retransmissions", *probe.no_syn_retransmissions);

  Listener listener;
  const struct {
    int port;
    bool open;
  } cases[] = {{free_port(), false}, {listener.port(), true}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(is_port_open(c.port), c.open);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150)) << c.port;
  }
}

}  // namespace
