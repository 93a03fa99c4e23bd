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

// Splits a command line into its arguments as the Microsoft C runtime does, the
// reverse of build_command_line. The program name (the first argument) is a path and
// has its own rule: when it starts with a double quote, up to the closing one, else up
// to the first blank or tab (followed by the text up to the next blank, should the
// closing quote have none); a backslash escapes nothing there. The others: blanks and
// tabs outside double quotes end an argument; 2n backslashes before a double quote
// give n backslashes and the quote opens or closes quoting, 2n+1 give n and a literal
// quote; inside quotes "" gives a literal quote; other backslashes stand as they are.
std::vector<std::string> split_command_line(std::string_view command_line);
