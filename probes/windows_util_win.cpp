#include <algorithm>
#include <utility>
#include <vector>

#include "probes/windows_util.h"

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_error_text(DWORD code, std::string_view file) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(code);
  // Inserts are left alone when the text is fetched: a missing argument would fail it.
  const std::wstring name = to_wide(file);
  for (size_t at = text.find(L"%1"); at != std::wstring::npos; at = text.find(L"%1", at)) {
    text.replace(at, 2, name);
    at += name.size();
  }
  return to_utf8(text);
}

std::wstring without_extended_prefix(std::wstring_view path) {
  const std::wstring_view unc = L"\\\\?\\UNC\\";
  const std::wstring_view local = L"\\\\?\\";
  if (path.starts_with(unc)) return L"\\\\" + std::wstring(path.substr(unc.size()));
  if (path.starts_with(local)) return std::wstring(path.substr(local.size()));
  return std::wstring(path);
}

std::wstring final_path(const std::wstring& path) {
  const OwnedHandle file(CreateFileW(path.c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n);  // n is the size needed, its null included
  }
  return without_extended_prefix(buffer);
}

std::wstring process_path_text(std::wstring_view path) {
  std::wstring full(path);
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (full.size() < MAX_PATH - 1) return full;
  // A path this long is asked for in its \\?\ form, the one without a length limit.
  const std::wstring extended =
      full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  const DWORD n = GetShortPathNameW(extended.c_str(), nullptr, 0);
  if (n == 0) return full;
  std::wstring short_form(n, L'\0');
  const DWORD written = GetShortPathNameW(extended.c_str(), short_form.data(), n);
  if (written == 0 || written >= n) return full;
  short_form.resize(written);
  short_form = without_extended_prefix(short_form);
  return short_form.size() < full.size() ? short_form : full;
}

OwnedHandle open_null_device() {
  return OwnedHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
}

namespace {

// An inheritable duplicate, made just for one CreateProcessW call: the originals stay
// private, so no other child started meanwhile can pick them up.
OwnedHandle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle();
  }
  return OwnedHandle(copy);
}

// The thread attribute list naming the only handles a child may inherit.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    // Only a list that was set up is deleted later.
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    ok_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~HandleListAttribute() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the attribute points into this
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::optional<StartedChild> start_hidden_child(const std::wstring& application,
                                               const std::wstring& command_line,
                                               const ChildSetup& setup, DWORD& error) {
  // One inheritable copy per distinct handle: the list must not name one twice.
  std::vector<HANDLE> originals;
  std::vector<OwnedHandle> copies;
  HANDLE standard[3] = {};
  const HANDLE wanted[3] = {setup.std_input, setup.std_output, setup.std_error};
  for (int i = 0; i < 3; ++i) {
    const auto seen = std::find(originals.begin(), originals.end(), wanted[i]);
    if (seen != originals.end()) {
      standard[i] = copies[static_cast<size_t>(seen - originals.begin())].get();
      continue;
    }
    originals.push_back(wanted[i]);
    copies.push_back(inheritable_copy(wanted[i]));
    // A child that misses a handle it was given would lose its output, or read
    // nothing, and look fine: it is not started.
    if (!copies.back().valid() && wanted[i] != nullptr && wanted[i] != INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return std::nullopt;
    }
    standard[i] = copies.back().get();
  }
  std::vector<HANDLE> inherited;
  for (const auto& copy : copies) {
    if (copy.valid()) inherited.push_back(copy.get());
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info.StartupInfo;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = standard[0];
  info.StartupInfo.hStdOutput = standard[1];
  info.StartupInfo.hStdError = standard[2];
  // An empty list is refused, and without handles nothing needs inheriting at all.
  std::optional<HandleListAttribute> attribute;
  if (!inherited.empty()) {
    attribute.emplace(inherited);
    if (!attribute->ok()) {
      error = GetLastError();
      return std::nullopt;
    }
    info.lpAttributeList = attribute->get();
    info.StartupInfo.cb = sizeof info;
  }

  const std::wstring program = process_path_text(application);
  const std::wstring folder =
      setup.working_dir != nullptr ? process_path_text(setup.working_dir) : std::wstring();
  std::wstring mutable_line = command_line;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                      (attribute ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                      (setup.suspended ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(program.c_str(), mutable_line.data(), nullptr, nullptr,
                      attribute ? TRUE : FALSE, flags, const_cast<wchar_t*>(setup.environment),
                      setup.working_dir != nullptr ? folder.c_str() : nullptr, &info.StartupInfo,
                      &pi)) {
    error = GetLastError();
    return std::nullopt;
  }
  OwnedHandle thread(pi.hThread);
  if (!setup.suspended) thread.reset();
  return StartedChild{OwnedHandle(pi.hProcess), pi.dwProcessId, std::move(thread)};
}
