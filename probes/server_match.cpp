#include "probes/server_match.h"

#include <optional>

#include "probes/lower_case.h"
#include "probes/text.h"

namespace {

const char kUtf8Output[] =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

std::string_view file_name(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_version(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

// python.exe, pythonw.exe, the py launcher and versioned names such as python3.12:
// what runs a server. Editors, IDEs and other programs that hold the script's path on
// their command line are none of these.
bool is_python_program(std::string_view program) {
  std::string name = lower_case(file_name(program));
  if (ends_with(name, ".exe")) name.resize(name.size() - 4);
  for (const std::string_view base : {"python", "pythonw", "py", "pyw"}) {
    if (name.starts_with(base)) {
      const std::string_view rest = std::string_view(name).substr(base.size());
      if (rest.empty() || is_version(rest)) return true;
    }
  }
  return false;
}

// The script Python runs, read past the interpreter's options as Python reads them;
// none when it runs code given with -c, a module (-m) or standard input.
std::optional<std::string> script_argument(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') return arg;
    if (arg == "-") return std::nullopt;
    if (arg == "--") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (arg.starts_with("--")) {
      if (arg == "--check-hash-based-pycs") ++i;
      continue;
    }
    // The py launcher's choice of interpreter, such as -V:PythonCore/3.12; "-3.12"
    // needs nothing, being no letters.
    if (arg.starts_with("-V:")) continue;
    // Short options may come together ("-uc", "-Bm"); -X, -W and -Q take the rest of
    // the argument, or the next one, as their value.
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'c' || c == 'm') return std::nullopt;
      if (c == 'X' || c == 'W' || c == 'Q') {
        if (k + 1 == arg.size()) ++i;
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> python_script(const std::vector<std::string>& args) {
  if (args.empty() || !is_python_program(args.front())) return std::nullopt;
  return script_argument(args);
}

std::string command_line_query(long pid) {
  return kUtf8Output + std::string("Get-CimInstance Win32_Process -Filter \"ProcessId = ") +
         std::to_string(pid) + "\" | Select-Object -ExpandProperty CommandLine";
}

std::string server_scan_query() {
  return kUtf8Output + std::string(
                           "Get-CimInstance Win32_Process | Where-Object { $_.CommandLine } | "
                           "ForEach-Object { \"$($_.ProcessId)|$($_.CommandLine)\" }");
}
