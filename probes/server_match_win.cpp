// Windows: where a server's script is, read from its command line: names compared
// without their letter case, as Windows compares them, "." and ".." resolved as Windows
// resolves them, and the file system asked only where that finds the script outside.
#include <windows.h>

#include <charconv>

#include "probes/lower_case.h"
#include "probes/quote.h"
#include "probes/server_match.h"
#include "probes/text.h"
#include "probes/windows_util.h"

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\x", "C:/x" and "\\server\share\x"; not "x", ".\x", "\x" nor "C:x", which name a
// place only from the folder, or the drive, the process was in.
bool is_absolute_path(std::wstring_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() > 2 && path[1] == L':' && is_separator(path[2]);
}

// `path` with doubled separators, "." and ".." resolved as the system resolves them
// before it opens a file, without looking at the file system; empty where it refuses.
std::wstring full_path(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), n, buffer.data(), nullptr);
  if (written == 0 || written >= n) return {};
  buffer.resize(written);
  return buffer;
}

std::string folded(const std::wstring& path) { return lower_case(to_utf8(path)); }

// `path` is `folder` or lies below it, whole names compared; both with backslashes and
// lower-cased. A sibling whose name starts with the folder's ("c:\proj-old") is not.
bool is_within(std::string path, std::string folder) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  if (folder.empty()) return false;
  return path == folder || path.starts_with(folder + '\\');
}

// The script is run_prod.py or main.py in the project folder or below it.
bool is_project_script(const std::string& script, const ProjectFolder& folder) {
  const std::wstring wide = to_wide(script);
  if (!is_absolute_path(wide)) return false;
  const std::wstring full = full_path(wide);
  const size_t slash = full.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return false;
  const std::string name = folded(full.substr(slash + 1));
  if (name != "run_prod.py" && name != "main.py") return false;
  const std::wstring dir = full.substr(0, slash + 1);
  if (is_within(folded(dir), folded(full_path(to_wide(folder.text))))) return true;
  // Another name for the same folder: a junction or a link on the way, a drive that
  // stands for a folder (subst), a short name. Only the system can tell.
  if (folder.resolved.empty()) return false;
  const std::wstring real = final_path(dir);
  return !real.empty() && is_within(folded(real), lower_case(folder.resolved));
}

}  // namespace

ProjectFolder project_folder(const std::string& text) {
  return {text, to_utf8(final_path(to_wide(text)))};
}

bool is_project_server_command_line(const std::string& command_line, const ProjectFolder& folder) {
  const auto script = python_script(split_command_line(command_line));
  return script && is_project_script(*script, folder);
}

std::vector<long> parse_project_server_scan(const std::vector<std::string>& lines,
                                            const ProjectFolder& folder) {
  std::vector<long> pids;
  for (const auto& line : lines) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    if (!is_project_server_command_line(line.substr(bar + 1), folder)) continue;
    const std::string pid_text = trim(std::string_view(line).substr(0, bar));
    if (!is_decimal_digits(pid_text)) continue;
    long pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error == std::errc()) pids.push_back(pid);
  }
  return pids;
}
