#include "probes/server_match.h"

#include <charconv>
#include <optional>

#include "probes/lower_case.h"
#include "probes/quote.h"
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

// "C:\x", "C:/x", "\\server\share\x" and "/home/x"; not "x", ".\x" nor "C:x", which
// name a place only with the folder they were given in.
bool is_absolute_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with("\\\\")) return true;
  return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string with_backslashes(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// The script is run_prod.py or main.py in the project folder or any folder below it.
// A sibling folder whose name starts with the project's ("C:\proj-old") is not below
// it, nor is a path that climbs out again with "..".
bool is_project_script(const std::string& script, const std::string& project_dir_text) {
  std::string dir = with_backslashes(lower_case(project_dir_text));
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  if (dir.empty()) return false;
  const std::string path = with_backslashes(lower_case(script));
  if (!path.starts_with(dir + '\\')) return false;
  const std::string_view name = file_name(path);
  if (name != "run_prod.py" && name != "main.py") return false;
  std::string_view below = std::string_view(path).substr(dir.size() + 1);
  while (!below.empty()) {
    const size_t slash = below.find('\\');
    if (below.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    below.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

bool is_project_server_arguments(const std::vector<std::string>& args,
                                 const std::string& project_dir_text,
                                 const std::string& working_dir) {
  if (args.empty() || !is_python_program(args.front())) return false;
  auto script = script_argument(args);
  if (!script) return false;
  if (!is_absolute_path(*script)) {
    if (working_dir.empty()) return false;
    script = working_dir + "/" + *script;
  }
  return is_project_script(*script, project_dir_text);
}

bool is_project_server_command_line(const std::string& command_line,
                                    const std::string& project_dir_text) {
  return is_project_server_arguments(split_command_line(command_line), project_dir_text);
}

std::vector<long> parse_project_server_scan(const std::vector<std::string>& lines,
                                            const std::string& project_dir_text) {
  std::vector<long> pids;
  for (const auto& line : lines) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    if (!is_project_server_command_line(line.substr(bar + 1), project_dir_text)) continue;
    const std::string pid_text = trim(std::string_view(line).substr(0, bar));
    if (!is_decimal_digits(pid_text)) continue;
    long pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error == std::errc()) pids.push_back(pid);
  }
  return pids;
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
