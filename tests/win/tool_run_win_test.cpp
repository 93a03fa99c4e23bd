#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <future>
#include <thread>

#include "probes/find_program.h"
#include "probes/text.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "win_support.h"

namespace {

using Lines = std::vector<std::string>;

TEST(FindProgramTest, SearchesOnlyThePathFoldersInOrderWithPathext) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  const fs::path cwd = tmp.path() / "cwd";
  const std::string ab = path_text(a) + ";" + path_text(b);
  struct Case {
    const char* name;
    std::vector<fs::path> files;  // empty files; a trailing separator makes a folder
    std::string path;
    std::optional<std::string> pathext;
    std::string tool;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"second folder", {b / "tool.exe"}, ab, ".EXE", "tool", b / "tool.exe"},
      {"first folder wins", {a / "tool.exe", b / "tool.exe"}, ab, ".EXE", "tool", a / "tool.exe"},
      {"quoted folder, empty entries",
       {b / "tool.exe"},
       ";\"" + path_text(b) + "\";;",
       ".EXE",
       "tool",
       b / "tool.exe"},
      {"PATHEXT order", {a / "tool.exe", a / "tool.com"}, ab, ".EXE;.COM", "tool", a / "tool.exe"},
      {"PATHEXT unset: .COM first",
       {a / "tool.exe", a / "tool.com"},
       ab,
       {},
       "tool",
       a / "tool.com"},
      {"name with its extension", {b / "tool.exe"}, ab, ".COM", "tool.exe", b / "tool.exe"},
      {"batch files are not run", {a / "tool.bat", a / "tool.cmd"}, ab, ".BAT;.CMD", "tool", {}},
      {"a folder is no program", {a / "tool.exe" / ""}, ab, ".EXE", "tool", {}},
      {"current folder, also as a relative entry",
       {cwd / "tool.exe"},
       ".;..\\cwd;" + ab,
       ".EXE",
       "tool",
       {}},
      {"empty PATH", {a / "tool.exe"}, "", ".EXE", "tool", {}},
      {"a path is taken as given",
       {},
       ab,
       ".EXE",
       R"(C:\nowhere\tool.exe)",
       fs::path(R"(C:\nowhere\tool.exe)")},
  };
  for (const auto& c : cases) {
    for (const auto& dir : {a, b, cwd}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    for (const auto& file : c.files) {
      if (file.filename().empty()) {
        fs::create_directories(file);
      } else {
        write_file(file, "");
      }
    }
    CurrentDir in_cwd(cwd);
    ScopedEnv path("PATH", c.path);
    ScopedEnv pathext("PATHEXT", c.pathext);
    // The extension comes in PATHEXT's letter case; Windows file names ignore case.
    const auto found = find_program(c.tool);
    EXPECT_EQ(found ? to_lower(path_text(*found)) : "none",
              c.found ? to_lower(path_text(*c.found)) : "none")
        << c.name;
  }
}

class ToolRunWinTest : public ::testing::Test {
 protected:
  TempDir tools{"vaskel-tools"};
  PathPrefix on_path{tools.path()};
};

TEST_F(ToolRunWinTest, CapturesStandardOutputOnly) {
  install_stand_in(tools.path(), "mixed", "one\ntwo\r\nthree\rfour");
  const auto out = run_hidden_tool("mixed", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(split_lines(*out), (Lines{"one", "two", "three", "four"}));
}

TEST_F(ToolRunWinTest, OnlyExitCodeZeroIsSuccess) {
  const std::pair<int, bool> cases[] = {
      {0, true}, {1, false}, {3, false}, {255, false}, {-1, false}};
  for (const auto& [code, succeeds] : cases) {
    const std::string name = "exits" + std::to_string(code < 0 ? 999 : code);
    install_stand_in(tools.path(), name, "partial\r\n", code);
    EXPECT_EQ(run_hidden_tool(name, {}).has_value(), succeeds) << code;
  }
}

TEST_F(ToolRunWinTest, MissingToolIsAFailure) {
  EXPECT_EQ(run_hidden_tool("vaskel-no-such-tool", {}), std::nullopt);
  run_tool_silently("vaskel-no-such-tool", {});
}

TEST_F(ToolRunWinTest, LargeOutputIsReadWhole) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line" + std::to_string(i) + "\r\n";
  install_stand_in(tools.path(), "big", big);
  const auto out = run_hidden_tool("big", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, big);
}

TEST_F(ToolRunWinTest, AnEmptyWriteIsNotTheEndOfTheOutput) {
  install_stand_in(tools.path(), "gap", "after the gap\r\n");
  write_file(tools.path() / "gap.gap", "300");
  EXPECT_EQ(run_hidden_tool("gap", {}), "after the gap\r\n");
}

// Seconds are no hang: a tool that closes its output and ends 4 s later is waited
// for, and its exit status counts.
TEST_F(ToolRunWinTest, AToolThatEndsSecondsAfterClosingItsOutputIsWaitedFor) {
  using namespace std::chrono_literals;
  const std::pair<std::string, int> tools_and_codes[] = {{"lingers", 0}, {"lingers-fails", 3}};
  for (const auto& [name, code] : tools_and_codes) {
    const fs::path exe = install_stand_in(tools.path(), name, "out\r\n", code);
    fs::copy_file(helper_program("stand_in_windowless.exe"), exe,
                  fs::copy_options::overwrite_existing);
    write_file(tools.path() / (name + ".linger"), "4000");
  }
  auto failing =
      std::async(std::launch::async, [] { return run_hidden_tool("lingers-fails", {}); });
  std::optional<std::string> out;
  const auto took = time_of([&] { out = run_hidden_tool("lingers", {}); });
  EXPECT_EQ(out, "out\r\n");
  EXPECT_GE(took, 3900ms);
  EXPECT_EQ(failing.get(), std::nullopt);
  EXPECT_TRUE(has_run(tools.path() / "lingers.exe"));  // it ended by itself
}

// How many processes run from an executable of that file name.
int processes_named(const std::wstring& exe_name) {
  int count = 0;
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, exe_name.c_str(), -1, TRUE) == CSTR_EQUAL) {
      ++count;
    }
  }
  return count;
}

// Slow: both runs go to the time limit, side by side.
TEST_F(ToolRunWinTest, AToolThatNeverEndsIsEndedAtTheLimitAndFails) {
  using namespace std::chrono_literals;
  install_stand_in(tools.path(), "hangs", "partial\r\n");
  write_file(tools.path() / "hangs.sleep", "600000");
  auto hidden = std::async(std::launch::async, [] {
    std::optional<std::string> out = "(not run)";
    const auto took = time_of([&] { out = run_hidden_tool("hangs", {"hidden"}); });
    return std::pair(out, took);
  });
  auto silent = std::async(std::launch::async,
                           [] { return time_of([] { run_tool_silently("hangs", {"silent"}); }); });
  const auto [out, took] = hidden.get();
  const auto took_silently = silent.get();
  EXPECT_EQ(out, std::nullopt);
  // 30 s, whatever the constant says.
  for (const auto t : {took, took_silently}) {
    EXPECT_GE(t, 29900ms);
    EXPECT_LT(t, 33s);
  }
  // Both ended (a stand-in records its arguments only when it ends by itself).
  EXPECT_TRUE(poll_until([] { return processes_named(L"hangs.exe") == 0; },
                         std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(recorded_args(tools.path() / "hangs.exe"), "");
}

TEST_F(ToolRunWinTest, SilentRunWaitsForTheTool) {
  const fs::path slow = install_stand_in(tools.path(), "slow", "out\r\n", 5);
  write_file(tools.path() / "slow.sleep", "300");
  const auto took = time_of([] { run_tool_silently("slow", {"a b", "ção"}); });
  EXPECT_EQ(recorded_args(slow), "a b\nção\n");  // written as the tool ends
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST_F(ToolRunWinTest, StrayToolsBesideTheLauncherOrInTheCurrentFolderAreNeverRun) {
  // Windows' own search would take these first.
  TempDir cwd("vaskel-cwd");
  CurrentDir in_cwd(cwd.path());
  const fs::path strays[] = {install_stand_in(cwd.path(), "netstat", "stray\r\n"),
                             install_stand_in(helper_program(""), "netstat", "stray\r\n")};
  struct Remove {
    fs::path exe;
    ~Remove() {
      fs::remove(exe);
      fs::remove(fs::path(exe).replace_extension(".out"));
      fs::remove(fs::path(exe).replace_extension(".args"));
    }
  } remove_later{strays[1]};

  {
    ScopedEnv path("PATH", path_text(tools.path()) + ";.");
    EXPECT_EQ(run_hidden_tool("netstat", {"-ano"}), std::nullopt);
  }
  const fs::path real = install_stand_in(tools.path(), "netstat", "real\r\n");
  EXPECT_EQ(run_hidden_tool("netstat", {"-ano"}), "real\r\n");
  EXPECT_TRUE(has_run(real));
  for (const auto& stray : strays) EXPECT_FALSE(has_run(stray)) << stray;
}

TEST(OemTextTest, EveryByteDecodes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = oem_to_utf8(all);
  EXPECT_EQ(drop_invalid_utf8(text), text);
  EXPECT_GE(text.size(), all.size());
  // Code pages 437 (US) and 850 (Western Europe) agree on these letters.
  const UINT page = GetOEMCP();
  if (page == 437 || page == 850) {
    EXPECT_EQ(oem_to_utf8("ABH\x99REN \x87\x80\x81"), "ABHÖREN çÇü");
  } else {
    GTEST_SKIP() << "OEM code page " << page;
  }
}

}  // namespace
