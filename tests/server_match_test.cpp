#include "probes/server_match.h"

#include <gtest/gtest.h>

#include "probes/text.h"
#include "server_match_cases.h"

namespace {

const std::string kDir = R"(C:\Users\João\Área de Trabalho\loja)";

TEST(ServerMatchTest, CommandLines) {
  for (const auto& c : kServerMatchCases) {
    EXPECT_EQ(is_project_server_command_line(c.command_line, c.project_dir), c.passes)
        << c.what << ": " << c.command_line;
  }
}

// Linux gives a process's arguments as they are, and its working folder.
TEST(ServerMatchTest, LinuxArguments) {
  const std::string dir = "/home/ana/loja nova";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string working_dir;
    bool passes;
  };
  const Case cases[] = {
      {"the venv's interpreter, the script relative",
       {"venv/bin/python3", "run_prod.py"},
       dir,
       true},
      {"full paths, blanks unquoted", {dir + "/venv/bin/python3", dir + "/run_prod.py"}, "/", true},
      {"versioned interpreter, ./ before the script",
       {"python3.12", "-u", "./run_prod.py"},
       dir,
       true},
      {"a subfolder's main.py", {"/usr/bin/python3", "tarefas/main.py"}, dir, true},
      {"relative script from another folder", {"python3", "run_prod.py"}, "/home/ana/outra", false},
      {"relative script, working folder unknown", {"python3", "run_prod.py"}, "", false},
      {"a relative path that climbs out", {"python3", "../loja nova/run_prod.py"}, dir, false},
      {"an editor", {"vim", dir + "/run_prod.py"}, dir, false},
      {"IDLE", {"python3", "-m", "idlelib", dir + "/run_prod.py"}, dir, false},
      {"the sibling project", {"python3", "/home/ana/loja nova-old/run_prod.py"}, "/", false},
      {"the interpreter alone", {"python3"}, dir, false},
      {"no arguments (a kernel thread)", {}, dir, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_project_server_arguments(c.args, dir, c.working_dir), c.passes) << c.what;
  }
  EXPECT_TRUE(
      is_project_server_arguments({"python3", "/srv/o \"novo\"/run_prod.py"}, "/srv/o \"novo\""));
}

TEST(ServerMatchTest, ScanOutput) {
  const std::string script = "\"" + kDir + R"(\run_prod.py")";
  const std::string output =
      "\xEF\xBB\xBF"
      "4|System\r\n"
      "\r\n"
      "no bar here python " +
      script + "\r\n  101 |python " + script +
      " --x|y\r\n"
      "202|python C:\\other\\run_prod.py\r\n"
      "x3|python " +
      script + "\r\n404|\"C:\\Program Files\\Notepad++\\notepad++.exe\" " + script + "\r\n303|\"" +
      kDir + "\\venv\\Scripts\\python.exe\" \"" + kDir + "\\main.py\"\r\n";
  EXPECT_EQ(parse_project_server_scan(split_lines(without_utf8_bom(output)), kDir),
            (std::vector<long>{101, 303}));
}

TEST(ServerMatchTest, QueriesWriteUtf8BeforeThePlainQuery) {
  EXPECT_EQ(command_line_query(77),
            "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
            "Get-CimInstance Win32_Process -Filter \"ProcessId = 77\" | Select-Object "
            "-ExpandProperty CommandLine");
  EXPECT_TRUE(ends_with(server_scan_query(),
                        "; Get-CimInstance Win32_Process | Where-Object { $_.CommandLine } | "
                        "ForEach-Object { \"$($_.ProcessId)|$($_.CommandLine)\" }"));
}

}  // namespace
