#include "probes/port_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace {

TEST(PortProbeTest, OpenWhileSomethingListens) {
  int port = 0;
  {
    Listener listener;
    port = listener.port();
    EXPECT_TRUE(is_port_open(port));
  }
  EXPECT_FALSE(is_port_open(port));
}

TEST(PortProbeTest, ClosedPortAnswersQuickly) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(is_port_open(free_port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
