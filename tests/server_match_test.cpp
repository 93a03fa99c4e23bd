#include "probes/server_match.h"

#include <gtest/gtest.h>

#include "probes/text.h"

namespace {

const std::string kDir = R"(C:\Users\João\Área de Trabalho\loja)";

TEST(ServerMatchTest, CommandLines) {
  const std::pair<std::string, bool> cases[] = {
      {R"("C:\Users\João\Área de Trabalho\loja\venv\Scripts\pythonw.exe" "C:\Users\João\Área de Trabalho\loja\run_prod.py")",
       true},
      {R"(python C:\USERS\JOÃO\ÁREA DE TRABALHO\LOJA\RUN_PROD.PY)", true},
      {R"(python c:\users\joão\área de trabalho\loja\main.py)", true},
      {R"(python C:\Users\João\Área de Trabalho\loja\manage.py)", false},
      {R"(python C:\Users\Maria\loja\run_prod.py)", false},
      {"", false},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(is_project_server_command_line(line, kDir), expected) << line;
  }
  EXPECT_FALSE(is_project_server_command_line("python run_prod.py", ""));
}

TEST(ServerMatchTest, ScanOutput) {
  const std::string output =
      "\xEF\xBB\xBF"
      "4|System\r\n"
      "\r\n"
      "no bar here " +
      kDir + R"(\run_prod.py)" +
      "\r\n"
      "  101 |python " +
      kDir + R"(\run_prod.py --x|y)" +
      "\r\n"
      "202|python C:\\other\\run_prod.py\r\n"
      "x3|python " +
      kDir +
      "\\run_prod.py\r\n"
      "303|\"" +
      kDir + "\\venv\\Scripts\\python.exe\" " + kDir + "\\main.py\r\n";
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
