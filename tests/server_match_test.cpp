#include "probes/server_match.h"

#include <gtest/gtest.h>

#include "probes/text.h"

namespace {

// Which script Python runs, the same on every system; where it lies is each system's
// own question (process_query_test.cpp, win/server_match_win_test.cpp).
TEST(ServerMatchTest, TheScriptPythonRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> script;
  };
  const Case cases[] = {
      {"the venv's interpreter, the script relative",
       {"venv/bin/python3", "run_prod.py"},
       "run_prod.py"},
      {"versioned interpreter, unbuffered", {"python3.12", "-u", "./run_prod.py"}, "./run_prod.py"},
      {"-X and its value apart, then -W attached",
       {"/usr/bin/python3", "-X", "utf8", "-Wignore", "../run_prod.py"},
       "../run_prod.py"},
      {"blanks unquoted, script arguments after it",
       {"python3", "/home/ana/loja nova/run_prod.py", "-m", "x"},
       "/home/ana/loja nova/run_prod.py"},
      {"after --", {"python", "--", "-odd.py"}, "-odd.py"},
      {"the py launcher's choice", {"py", "-V:PythonCore/3.12", "main.py"}, "main.py"},
      {"an editor", {"vim", "/home/ana/loja/run_prod.py"}, std::nullopt},
      {"IDLE", {"python3", "-m", "idlelib", "/home/ana/loja/run_prod.py"}, std::nullopt},
      {"-m among grouped flags", {"python", "-Bmflask", "--app", "main.py", "run"}, std::nullopt},
      {"code given with -c", {"python3", "-c", "import runpy", "run_prod.py"}, std::nullopt},
      {"standard input", {"python3", "-", "run_prod.py"}, std::nullopt},
      {"a program whose name only starts with python", {"pythonista", "run_prod.py"}, std::nullopt},
      {"the interpreter alone", {"python3"}, std::nullopt},
      {"no arguments (a kernel thread)", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(python_script(c.args), c.script) << c.what;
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
