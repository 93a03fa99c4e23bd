#include "probes/quote.h"

#include <gtest/gtest.h>

#include "quote_cases.h"

namespace {

TEST(QuoteTest, CommandLineReadsBackAsTheArguments) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(build_command_line(c.args), c.command_line) << "first argument: " << c.args[0];
  }
}

}  // namespace
