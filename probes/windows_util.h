// Win32 helpers shared by the Windows files: text at the API boundary, owned handles,
// error text, and starting a hidden child that inherits only its standard handles.
// Windows only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The system's description of a Win32 error code, without the trailing line end.
// Descriptions that name the file as "%1" get `file` there.
std::string system_error_text(DWORD code, std::string_view file = {});

// A path of the \\?\ form, as GetFinalPathNameByHandleW gives it, in the form users
// see: "\\?\C:\x" is "C:\x", "\\?\UNC\server\share" is "\\server\share".
std::wstring without_extended_prefix(std::wstring_view path);

// The path the system opens for `path`, every link and junction on the way followed,
// in the form users see; empty when it cannot tell. The C++ library resolves nothing
// on Windows.
std::wstring final_path(const std::wstring& path);

// `path` as CreateProcessW takes it for a program or a working folder. Those must be
// shorter than MAX_PATH, long path support or not, so a longer path is given in its
// short (8.3) form where the drive keeps one that is shorter; else unchanged.
std::wstring process_path_text(std::wstring_view path);

// A handle closed with the object. Null and INVALID_HANDLE_VALUE both mean none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The NUL device, open for reading and writing, not inheritable.
OwnedHandle open_null_device();

struct ChildSetup {
  HANDLE std_input = nullptr;
  HANDLE std_output = nullptr;
  HANDLE std_error = nullptr;
  const wchar_t* environment = nullptr;  // a Unicode block, or null for the launcher's own
  const wchar_t* working_dir = nullptr;  // null for the launcher's own
  bool suspended = false;                // its first thread waits for ResumeThread
};

struct StartedChild {
  OwnedHandle process;
  DWORD pid = 0;
  OwnedHandle thread;  // the first thread of a child started suspended, else none
};

// Starts `application` with `command_line` and no console window, both it and the
// working folder in their process_path_text form. The child inherits
// copies of the three standard handles of `setup` and nothing else, even from a
// launcher that holds other inheritable handles. Empty with the Win32 error code in
// `error` when it cannot start, or when a handle of `setup` cannot be given to it.
std::optional<StartedChild> start_hidden_child(const std::wstring& application,
                                               const std::wstring& command_line,
                                               const ChildSetup& setup, DWORD& error);
