// The quoting table, shared by the pure test and the round trip through a real
// Windows child process.
#pragma once

#include <string>
#include <vector>

struct QuoteCase {
  std::vector<std::string> args;
  std::string command_line;
};

// Argument lists and the command line the C runtime reads back into them. The first
// group reverses the examples of Microsoft's "Parsing C command-line arguments", the
// second is the case list of Python's list2cmdline tests.
inline const QuoteCase kQuoteCases[] = {
    // plain words
    {{"hello"}, R"(hello)"},
    {{"a", "b"}, R"(a b)"},
    {{"ab", ""}, R"(ab "")"},
    {{""}, R"("")"},
    // blanks and tabs
    {{"a b c", "d", "e"}, R"("a b c" d e)"},
    {{"a\tb"}, "\"a\tb\""},
    {{"de fg"}, R"("de fg")"},
    // quotes
    {{R"(ab" c d)"}, R"("ab\" c d")"},
    {{R"(ab"c)", R"(\)", "d"}, R"(ab\"c \ d)"},
    {{R"(ab"c)", R"( \)", "d"}, R"(ab\"c " \\" d)"},
    {{R"(")"}, R"(\")"},
    {{R"(say "hi")"}, R"("say \"hi\"")"},
    // backslashes
    {{R"(a\\\b)", "de fg", "h"}, R"(a\\\b "de fg" h)"},
    {{R"(a\"b)", "c", "d"}, R"(a\\\"b c d)"},
    {{R"(a\\b c)", "d", "e"}, R"("a\\b c" d e)"},
    {{R"(a\\b\ c)", "d", "e"}, R"("a\\b\ c" d e)"},
    {{R"(C:\dir\)"}, R"(C:\dir\)"},
    {{R"(C:\My Dir\)"}, R"("C:\My Dir\\")"},
    {{R"(C:\My Dir\\)"}, R"("C:\My Dir\\\\")"},
    {{R"(\\server\share\run_prod.py)"}, R"(\\server\share\run_prod.py)"},
    // non-ASCII and other punctuation pass through
    {{R"(C:\Users\João\Área de Trabalho\run_prod.py)"},
     R"("C:\Users\João\Área de Trabalho\run_prod.py")"},
    {{"[exit]{x}$y;&|<>^%"}, "[exit]{x}$y;&|<>^%"},
    // the launcher's own tool runs
    {{"netstat", "-ano", "-p", "TCP"}, R"(netstat -ano -p TCP)"},
    {{"powershell", "-NoProfile", "-Command",
      R"(Get-CimInstance Win32_Process -Filter "ProcessId = 42" | Select-Object -ExpandProperty CommandLine)"},
     R"(powershell -NoProfile -Command "Get-CimInstance Win32_Process -Filter \"ProcessId = 42\" | Select-Object -ExpandProperty CommandLine")"},
};
