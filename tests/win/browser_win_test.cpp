#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "launcher/browser.h"
#include "win_support.h"

namespace {

// Under Wine, ShellExecuteW hands addresses to the Linux side's xdg-open. The test
// script puts a stand-in xdg-open first on that PATH, which appends each address it
// gets to the file VASKEL_TEST_OPENED_URLS names (a Windows path).
TEST(BrowserWinTest, AddressReachesTheSystemsOpenerUnchanged) {
  const char* record = std::getenv("VASKEL_TEST_OPENED_URLS");
  if (record == nullptr) GTEST_SKIP() << "no stand-in opener (run through tools/test-windows.sh)";
  const fs::path opened(record);
  const std::string url = "http://localhost:5123/?x=1&y=ção";
  open_in_browser(url);  // returns at once; the opener runs on its own thread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(opened).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(read_file(opened), url + "\n");
}

}  // namespace
