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

struct SplitCase {
  std::string command_line;
  std::vector<std::string> args;  // the program's name first
};

// Command lines and the argv the C runtime makes of them. The program name keeps its
// backslashes; the rest reverse Microsoft's examples.
inline const SplitCase kSplitCases[] = {
    {R"("C:\Program Files\Python312\python.exe" -u "C:\proj\run_prod.py")",
     {R"(C:\Program Files\Python312\python.exe)", "-u", R"(C:\proj\run_prod.py)"}},
    {"python.exe\t run_prod.py  ", {"python.exe", "run_prod.py"}},
    {R"(C:\x\"y z"\p.exe a)", {R"(C:\x\"y)", R"(z\p.exe a)"}},
    {R"("C:\a b"x y)", {R"(C:\a bx)", "y"}},
    {R"("C:\a b)", {R"(C:\a b)"}},
    {R"("" a)", {"", "a"}},
    {"", {""}},
    {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
    {R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
    {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
    {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
    {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
    {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
    {R"(p "" "a)", {"p", "", "a"}},
    {R"(p "C:\My Dir\\" x)", {"p", R"(C:\My Dir\)", "x"}},
    {R"(p "C:\Users\João\Área de Trabalho\run_prod.py")",
     {"p", R"(C:\Users\João\Área de Trabalho\run_prod.py)"}},
};
