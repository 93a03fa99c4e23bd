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

TEST(PortProbeTest, ProbesLeaveNothingOpen) {
  Listener listener;
  const int closed = free_port();
  const int before = open_descriptor_count();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(is_port_open(listener.port())) << i;
    listener.accept_one();
    ASSERT_FALSE(is_port_open(closed)) << i;
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
