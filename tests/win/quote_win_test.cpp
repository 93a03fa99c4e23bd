// Every case of the quoting table goes through CreateProcessW to a program that
// writes back what the C runtime and CommandLineToArgvW made of its command line.
#include <gtest/gtest.h>

#include "probes/quote.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"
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

// What echo_argv.exe writes when started with exactly `command_line`.
std::string echo_of(const std::string& command_line) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return {};
  OwnedHandle reader(read_end);
  OwnedHandle writer(write_end);
  ChildSetup setup;
  setup.std_output = writer.get();
  DWORD error = 0;
  const auto child = start_hidden_child(helper_program("echo_argv.exe").wstring(),
                                        to_wide(command_line), setup, error);
  writer.reset();
  if (!child) return {};
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  WaitForSingleObject(child->process.get(), INFINITE);
  return out;
}

// The split is checked against the C runtime itself, which leaves the program's name
// out of its answer.
TEST(QuoteWinTest, SplitAgreesWithTheCRuntime) {
  for (const auto& c : kSplitCases) {
    const std::string out = echo_of(c.command_line);
    size_t pos = 0;
    const Args split = split_command_line(c.command_line);
    EXPECT_EQ(read_list(out, pos), Args(split.begin() + 1, split.end())) << c.command_line;
  }
}

}  // namespace
