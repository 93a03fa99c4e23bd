#include "probes/quote.h"

#include <gtest/gtest.h>

#include "quote_cases.h"

namespace {

TEST(QuoteTest, CommandLineReadsBackAsTheArguments) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(build_command_line(c.args), c.command_line) << "first argument: " << c.args[0];
  }
}

TEST(QuoteTest, SplitGivesTheArgumentsOfTheCRuntime) {
  for (const auto& c : kSplitCases) {
    EXPECT_EQ(split_command_line(c.command_line), c.args) << c.command_line;
  }
}

TEST(QuoteTest, SplitReadsBackEveryQuotedList) {
  for (const auto& c : kQuoteCases) {
    std::vector<std::string> expected{"prog"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(split_command_line("prog " + c.command_line), expected) << c.command_line;
  }
}

}  // namespace
