#include "probes/text.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

TEST(TextTest, SplitLinesAtEveryLineEnd) {
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
  EXPECT_EQ(split_lines("a\r\n\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\n\rb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), Lines{});
}

TEST(TextTest, SplitFieldsAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_fields("  TCP    0.0.0.0:5000 \t x  "), (Lines{"TCP", "0.0.0.0:5000", "x"}));
  EXPECT_EQ(split_fields(" \t "), Lines{});
}

TEST(TextTest, LowerCaseFoldsAccentedLetters) {
  EXPECT_EQ(to_lower("C:\\Users\\JOÃO\\ÁREA DE TRABALHO"), "c:\\users\\joão\\área de trabalho");
  EXPECT_EQ(to_lower("ÇÉÍÓÚÂÊÔÀÜ ŁŚŽ"), "çéíóúâêôàü łśž");
  EXPECT_EQ(to_lower("\xff\xfeZ"), "\xff\xfez");  // stray bytes pass through
}

TEST(TextTest, InvalidUtf8IsDropped) {
  EXPECT_EQ(drop_invalid_utf8("a\xffz\xc3\xa7\xc3"), "az\xc3\xa7");
  EXPECT_EQ(drop_invalid_utf8("\xed\xa0\x80x"), "x");  // an encoded surrogate
  EXPECT_EQ(drop_invalid_utf8("\xc0\xafy"), "y");      // an overlong form
  EXPECT_EQ(without_utf8_bom("\xEF\xBB\xBFok"), "ok");
}

}  // namespace
