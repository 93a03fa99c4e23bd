// Every case of the quoting table goes through CreateProcessW to a program that
// writes back what the C runtime and CommandLineToArgvW made of its command line.
#include <gtest/gtest.h>

#include "probes/tool_run.h"
#include "project/project.h"
#include "quote_cases.h"
#include "win_support.h"

namespace {

using Args = std::vector<std::string>;

// Reads "<count>\n" and that many NUL-ended arguments from `text` at `pos`.
Args read_list(const std::string& text, size_t& pos) {
  const size_t eol = text.find('\n', pos);
  if (eol == std::string::npos) return {"(no count)"};
  const int count = std::stoi(text.substr(pos, eol - pos));
  pos = eol + 1;
  Args args;
  for (int i = 0; i < count; ++i) {
    const size_t end = text.find('\0', pos);
    if (end == std::string::npos) return {"(cut short)"};
    args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

TEST(QuoteWinTest, EveryCaseReadsBackUnchanged) {
  const std::string echo = path_text(helper_program("echo_argv.exe"));
  for (const auto& c : kQuoteCases) {
    const auto out = run_hidden_tool(echo, c.args);
    ASSERT_TRUE(out) << c.command_line;
    size_t pos = 0;
    EXPECT_EQ(read_list(*out, pos), c.args) << "C runtime, for " << c.command_line;
    EXPECT_EQ(read_list(*out, pos), c.args) << "CommandLineToArgvW, for " << c.command_line;
  }
}

}  // namespace
