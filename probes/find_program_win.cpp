#include <windows.h>

#include <vector>

#include "probes/find_program.h"
#include "probes/text.h"
#include "probes/windows_util.h"

namespace fs = std::filesystem;

namespace {

std::wstring environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::vector<std::wstring> split_list(const std::wstring& text) {
  std::vector<std::wstring> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring item = text.substr(start, end - start);
    // A folder of PATH may be written in quotes.
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

bool is_file(const fs::path& path) {
  // Attributes, not fs::status: the Store's app aliases (python.exe) are reparse
  // points that fs::status cannot follow, yet CreateProcessW starts them.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool directly_runnable(const std::wstring& extension) {
  const std::string lower = to_lower(to_utf8(extension));
  return lower == ".exe" || lower == ".com";
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  const fs::path given(to_wide(name));
  if (name.empty()) return std::nullopt;
  if (given.has_parent_path() || given.has_root_name()) return given;

  std::vector<std::wstring> extensions = split_list(environment_value(L"PATHEXT"));
  if (extensions.empty()) extensions = {L".COM", L".EXE", L".BAT", L".CMD"};
  std::vector<std::wstring> names;
  if (given.has_extension() && directly_runnable(given.extension().wstring())) {
    names.push_back(given.wstring());
  }
  for (const auto& extension : extensions) {
    if (directly_runnable(extension)) names.push_back(given.wstring() + extension);
  }

  for (const auto& folder : split_list(environment_value(L"PATH"))) {
    const fs::path dir(folder);
    // "." or any other relative entry would bring back the current folder.
    if (!dir.is_absolute()) continue;
    for (const auto& candidate : names) {
      const fs::path path = dir / candidate;
      if (is_file(path)) return path;
    }
  }
  return std::nullopt;
}
