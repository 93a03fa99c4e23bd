// The PowerShell lookups with a stand-in powershell first on PATH: what the launcher
// makes of the bytes PowerShell writes, and which processes the match takes.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "probes/server_match.h"
#include "win_support.h"

namespace {

class ProcessQueryWinTest : public ::testing::Test {
 protected:
  TempDir tools{"vaskel-tools"};
  PathPrefix on_path{tools.path()};
};

// Where PowerShell may not switch to UTF-8 it writes the OEM code page: these letters
// are one byte there, and no UTF-8.
TEST_F(ProcessQueryWinTest, OutputInTheOemCodePageIsDecoded) {
  struct Case {
    UINT page;
    const char* oem;
    const char* utf8;
  };
  const Case cases[] = {
      {850, "\xB5", "Á"}, {850, "\xC7", "Ã"}, {850, "\x90", "É"},
      {437, "\x90", "É"}, {437, "\x8E", "Ä"},
  };
  const UINT page = GetOEMCP();
  int tried = 0;
  for (const auto& c : cases) {
    if (c.page != page) continue;
    ++tried;
    const std::string dir = std::string(R"(C:\Users\JO)") + c.utf8 + R"(O\loja)";
    const std::string oem_dir = std::string(R"(C:\Users\JO)") + c.oem + R"(O\loja)";
    const std::string python = R"("C:\Python312\python.exe" ")";
    install_stand_in(tools.path(), "powershell", python + oem_dir + "\\run_prod.py\"\r\n");
    EXPECT_EQ(get_process_command_line(41), python + dir + "\\run_prod.py\"") << c.utf8;
    EXPECT_TRUE(is_project_server_process(41, {dir, ""})) << c.utf8;

    install_stand_in(tools.path(), "powershell",
                     "4|System\r\n12|" + python + oem_dir + "\\run_prod.py\"\r\n13|notepad.exe " +
                         oem_dir + "\\run_prod.py\r\n");
    EXPECT_EQ(get_project_server_pids({dir, ""}), std::vector<long>{12}) << c.utf8;
  }
  if (tried == 0) GTEST_SKIP() << "no cases for OEM code page " << page;
}

TEST_F(ProcessQueryWinTest, Utf8OutputStaysUtf8) {
  // In OEM code page 850 these bytes would read "JO├âO".
  const std::string line = R"("C:\Python312\python.exe" "C:\Users\JOÃO\Дмитрий\run_prod.py")";
  install_stand_in(tools.path(), "powershell", "\xEF\xBB\xBF" + line + "\r\n");
  EXPECT_EQ(get_process_command_line(41), line);
  EXPECT_TRUE(is_project_server_process(41, {R"(c:\users\joão\дмитрий)", ""}));
}

// A lookup that could not run says nothing of the process, unlike one that ran: the
// status check asks again about the first, and keeps the answer of the second.
TEST_F(ProcessQueryWinTest, ALookupThatCouldNotRunTellsNothing) {
  const std::string dir = R"(C:\Users\ana\loja)";
  const std::string server = R"("C:\Python312\python.exe" "C:\Users\ana\loja\run_prod.py")";
  struct Case {
    const char* what;
    std::string output;
    int exit_code;
    std::optional<bool> is_server;
  };
  const Case cases[] = {
      {"failed, printing nothing", "", 1, std::nullopt},
      {"failed after printing a server's command line", server + "\r\n", 1, std::nullopt},
      {"ran and printed nothing (the process has ended)", "", 0, false},
      {"ran and printed a server's command line", server + "\r\n", 0, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(tools.path());  // the last case's output and exit code with it
    const auto powershell = install_stand_in(tools.path(), "powershell", c.output, c.exit_code);
    EXPECT_EQ(project_server_check(41, {dir, ""}), c.is_server) << c.what;
    EXPECT_TRUE(has_run(powershell)) << c.what;
  }
}

}  // namespace
