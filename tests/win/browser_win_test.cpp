#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <cstdlib>

#include "launcher/browser.h"
#include "probes/windows_util.h"
#include "win_support.h"

namespace {

// How many threads this process runs.
int thread_count() {
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

// Under Wine, ShellExecuteW hands addresses to the Linux side's xdg-open. The test
// script puts a stand-in xdg-open first on that PATH, which appends each address it
// gets to the file VASKEL_TEST_OPENED_URLS names (a Windows path).
TEST(BrowserWinTest, AddressReachesTheSystemsOpenerUnchanged) {
  const char* record = std::getenv("VASKEL_TEST_OPENED_URLS");
  if (record == nullptr) GTEST_SKIP() << "no stand-in opener (run through tools/test-windows.sh)";
  const fs::path opened(record);
  const std::string url = "http://localhost:5123/?x=1&y=ção";
  const int threads = thread_count();
  open_in_browser(url);  // returns at once; the opener runs on its own thread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  EXPECT_TRUE(poll_until([&] { return !read_file(opened).empty(); }, deadline));
  EXPECT_EQ(read_file(opened), url + "\n");
  // The address may arrive before the opener's thread has let go of the shell's
  // handles: on a loaded machine it would close them in a later test, which counts
  // this process's handles.
  EXPECT_TRUE(poll_until([&] { return thread_count() <= threads; }, deadline));
  EXPECT_EQ(thread_count(), threads);
}

}  // namespace
