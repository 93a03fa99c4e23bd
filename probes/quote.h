// Building a Windows command line from an argument list, by the conventions of the
// Microsoft C runtime's argv parser. Pure functions, built on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Quotes one argument so that the C runtime reads it back unchanged.
//
//   hello            -> hello
//   (empty)          -> ""
//   a b              -> "a b"
//   a"b              -> a\"b
//   a\b              -> a\b          backslashes not before a quote stay single
//   a\"b             -> a\\\"b       the backslash before the quote is doubled
//   C:\My Dir\       -> "C:\My Dir\\"  the trailing backslash would eat the closing quote
std::string quote_windows_arg(std::string_view arg);

// Joins the quoted arguments with single blanks.
std::string build_command_line(const std::vector<std::string>& args);
