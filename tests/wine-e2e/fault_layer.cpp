// Linked into a test build of vaskel.exe (vaskel_faults.exe), never into vaskel.exe:
// takes over chosen Win32 and C runtime calls at link time and makes them fail by
// rule, for the Windows fault table (tests/wine-e2e/fault_table.py).
//
// The program reaches a Win32 function through the pointer __imp_NAME (a call
// declared dllimport) or the thunk NAME; this object defines both, so the linker
// takes them from here instead of from the import library, and the wrapper finds the
// real function with GetProcAddress. operator new is replaced the standard way.
//
// FAULT_RULE holds the rules, separated by ";", each words "key=value":
//   call=NAME[,NAME...]  the calls it makes fail (required)
//   error=N              the Win32 error they fail with (default 5, access denied;
//                        WSAStartup returns it)
//   mode=always|once|nth:N|every:N   which of the matching calls fail (default always)
//   path=GLOB            only calls on a matching object ("*", "?", letter case aside):
//                        a file's or folder's path, the program of CreateProcessW, the
//                        program of a process handle or of a thread's process, "pipe"
//                        or "char" for such handles, the text of MessageBoxW
//   after=NAME[@N][:GLOB]  only once NAME has been called on a matching object (any
//                        object without GLOB), or N times
//   thread=other|first   only on threads other than the program's first, or only on
//                        that one (the window's)
//   delay=MS             a failing call first waits MS milliseconds: a call slow to fail
// Besides Win32 calls, the C runtime's _beginthreadex, through which every thread of
// the program is made (std::thread's too), fails with errno EAGAIN, and operator new
// by the rule "new" with std::bad_alloc.
// FAULT_MARKS names a file that gets one line "NAME OBJECT" per call made to fail,
// so that the test knows its fault happened. Both variables are taken out of the
// environment before the program's first step: the server and the tools never see
// them.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

namespace {

constexpr int kMaxRules = 8;
constexpr int kMaxCalls = 4;
constexpr size_t kText = 512;

struct Rule {
  char calls[kMaxCalls][48] = {};
  DWORD error = ERROR_ACCESS_DENIED;
  long every = 0;  // 0: always; -1: once; N: every Nth
  long nth = 0;    // when set: only the Nth
  wchar_t path[kText] = {};
  char after_call[48] = {};
  wchar_t after_path[kText] = {};
  long after_times = 1;
  bool triggered = false;
  enum class Thread { any, other, first } thread = Thread::any;
  DWORD delay = 0;
  long seen = 0;
};

Rule rules[kMaxRules];
int rule_count = 0;
wchar_t marks[kText] = {};
DWORD first_thread = 0;
SRWLOCK lock = SRWLOCK_INIT;
// Per thread, whether the layer is at work: its own calls never fail. Kept with the
// system's thread storage, which calls nothing taken over (the C++ runtime's would
// wait on objects through WaitForSingleObject).
DWORD depth_slot = TLS_OUT_OF_INDEXES;

FARPROC real(const wchar_t* dll, const char* name) {
  return GetProcAddress(GetModuleHandleW(dll), name);
}

// The real function, looked up at its first use. No guarded static: the C++ runtime's
// guard waits through calls this layer takes over.
#define REAL_IN(dll, name)                                                                 \
  ([] {                                                                                    \
    static decltype(&name) slot = nullptr;                                                 \
    if (slot == nullptr)                                                                   \
      slot = reinterpret_cast<decltype(&name)>(reinterpret_cast<void*>(real(dll, #name))); \
    return slot;                                                                           \
  }())
#define REAL(name) REAL_IN(L"kernel32.dll", name)

bool matches(const wchar_t* glob, const wchar_t* text) {
  if (*glob == L'\0') return *text == L'\0';
  if (*glob == L'*') return matches(glob + 1, text) || (*text != L'\0' && matches(glob, text + 1));
  if (*text == L'\0') return false;
  if (*glob != L'?' && std::towlower(*glob) != std::towlower(*text)) return false;
  return matches(glob + 1, text + 1);
}

// The next piece of `text` up to `separator` (which is overwritten), or null at the
// end; `text` moves past it.
char* next_piece(char*& text, char separator) {
  while (*text == separator) ++text;
  if (*text == '\0') return nullptr;
  char* piece = text;
  while (*text != '\0' && *text != separator) ++text;
  if (*text != '\0') *text++ = '\0';
  return piece;
}

void copy_text(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

void to_wide(const char* from, wchar_t* to, size_t size) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, from, -1, to, static_cast<int>(size));
  if (n == 0) to[0] = L'\0';
}

void parse_rule(char* text) {
  if (rule_count == kMaxRules) return;
  Rule& rule = rules[rule_count];
  for (char* word = next_piece(text, ' '); word != nullptr; word = next_piece(text, ' ')) {
    char* value = std::strchr(word, '=');
    if (value == nullptr) continue;
    *value++ = '\0';
    if (std::strcmp(word, "call") == 0) {
      int n = 0;
      for (char* name = next_piece(value, ','); name != nullptr && n < kMaxCalls;
           name = next_piece(value, ',')) {
        copy_text(rule.calls[n++], sizeof rule.calls[0], name);
      }
    }
    if (std::strcmp(word, "error") == 0) rule.error = std::strtoul(value, nullptr, 10);
    if (std::strcmp(word, "path") == 0) to_wide(value, rule.path, kText);
    if (std::strcmp(word, "thread") == 0) {
      if (std::strcmp(value, "other") == 0) rule.thread = Rule::Thread::other;
      if (std::strcmp(value, "first") == 0) rule.thread = Rule::Thread::first;
    }
    if (std::strcmp(word, "delay") == 0) rule.delay = std::strtoul(value, nullptr, 10);
    if (std::strcmp(word, "mode") == 0) {
      if (std::strcmp(value, "once") == 0) rule.every = -1;
      if (std::strncmp(value, "every:", 6) == 0) rule.every = std::atol(value + 6);
      if (std::strncmp(value, "nth:", 4) == 0) rule.nth = std::atol(value + 4);
    }
    if (std::strcmp(word, "after") == 0) {
      char* colon = std::strchr(value, ':');
      if (colon != nullptr) {
        *colon = '\0';
        to_wide(colon + 1, rule.after_path, kText);
      } else {
        to_wide("*", rule.after_path, kText);
      }
      char* times = std::strchr(value, '@');
      if (times != nullptr) {
        *times = '\0';
        rule.after_times = std::atol(times + 1);
      }
      copy_text(rule.after_call, sizeof rule.after_call, value);
    }
  }
  if (rule.calls[0][0] != '\0') ++rule_count;
}

// Reads the rules before main: the launcher copies its environment first thing, and
// the variables must be gone by then.
struct Setup {
  Setup() {
    first_thread = GetCurrentThreadId();
    depth_slot = TlsAlloc();
    wchar_t value[4096];
    const DWORD n = GetEnvironmentVariableW(L"FAULT_RULE", value, 4096);
    if (n > 0 && n < 4096) {
      char text[4096 * 3];
      WideCharToMultiByte(CP_UTF8, 0, value, -1, text, sizeof text, nullptr, nullptr);
      char* rest = text;
      for (char* one = next_piece(rest, ';'); one != nullptr; one = next_piece(rest, ';')) {
        parse_rule(one);
      }
    }
    GetEnvironmentVariableW(L"FAULT_MARKS", marks, kText);
    SetEnvironmentVariableW(L"FAULT_RULE", nullptr);
    SetEnvironmentVariableW(L"FAULT_MARKS", nullptr);
  }
} setup;

bool names(const Rule& rule, const char* call) {
  for (const auto& name : rule.calls) {
    if (std::strcmp(name, call) == 0) return true;
  }
  return false;
}

bool wanted(const char* call) {
  for (int i = 0; i < rule_count; ++i) {
    if (names(rules[i], call) || std::strcmp(rules[i].after_call, call) == 0) return true;
  }
  return false;
}

void mark(const char* call, const wchar_t* object) {
  if (marks[0] == L'\0') return;
  const HANDLE file = REAL(CreateFileW)(marks, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char line[kText * 3 + 64];
  int n = std::snprintf(line, sizeof line, "%s ", call);
  n += WideCharToMultiByte(CP_UTF8, 0, object, -1, line + n, static_cast<int>(sizeof line) - n - 2,
                           nullptr, nullptr) -
       1;
  line[n++] = '\n';
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(file);
}

// Whether this call of `call` on `object` is to fail; with the rule's error set.
bool should_fail(const char* call, const wchar_t* object, DWORD* error = nullptr) {
  bool fail = false;
  DWORD code = 0;
  DWORD delay = 0;
  AcquireSRWLockExclusive(&lock);
  for (int i = 0; i < rule_count && !fail; ++i) {
    Rule& rule = rules[i];
    if (!rule.triggered && rule.after_call[0] != '\0') {
      if (std::strcmp(rule.after_call, call) == 0 && matches(rule.after_path, object)) {
        rule.triggered = --rule.after_times <= 0;
      }
      continue;
    }
    if (!names(rule, call) || (rule.path[0] != L'\0' && !matches(rule.path, object))) continue;
    const bool on_first = GetCurrentThreadId() == first_thread;
    if ((rule.thread == Rule::Thread::other && on_first) ||
        (rule.thread == Rule::Thread::first && !on_first)) {
      continue;
    }
    ++rule.seen;
    fail = rule.nth != 0 ? rule.seen == rule.nth
                         : rule.every == 0 || (rule.every == -1 && rule.seen == 1) ||
                               (rule.every > 0 && rule.seen % rule.every == 0);
    code = rule.error;
    delay = rule.delay;
  }
  ReleaseSRWLockExclusive(&lock);
  if (fail && delay > 0) Sleep(delay);
  if (fail) {
    mark(call, object);
    if (error != nullptr) *error = code;
    SetLastError(code);
  }
  return fail;
}

// What a handle stands for, as rules name it.
void object_of(HANDLE handle, wchar_t* out) {
  out[0] = L'\0';
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_PIPE) {
    std::wcscpy(out, L"pipe");
  } else if (type == FILE_TYPE_CHAR) {
    std::wcscpy(out, L"char");
  } else if (type == FILE_TYPE_DISK) {
    const DWORD n = GetFinalPathNameByHandleW(handle, out, kText, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= kText) out[0] = L'\0';
  } else if (GetProcessId(handle) != 0) {
    DWORD size = kText;
    if (!QueryFullProcessImageNameW(handle, 0, out, &size)) out[0] = L'\0';
  }
  SetLastError(0);
}

void object_of_thread(HANDLE thread, wchar_t* out) {
  out[0] = L'\0';
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetProcessIdOfThread(thread));
  if (process == nullptr) return;
  DWORD size = kText;
  if (!QueryFullProcessImageNameW(process, 0, out, &size)) out[0] = L'\0';
  CloseHandle(process);
}

// Runs a check of the layer's own: nothing it calls may fail on purpose.
struct Inside {
  Inside() : outer(TlsGetValue(depth_slot) == nullptr) {
    if (outer) TlsSetValue(depth_slot, reinterpret_cast<void*>(1));
  }
  ~Inside() {
    if (outer) TlsSetValue(depth_slot, nullptr);
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  const bool outer;
};

bool fails(const char* call, const wchar_t* object, DWORD* error = nullptr) {
  if (!wanted(call)) return false;
  const DWORD last = GetLastError();
  const Inside inside;
  SetLastError(last);
  return inside.outer && should_fail(call, object, error);
}

template <typename F>
bool fails_on_handle(const char* call, HANDLE handle, F object_for) {
  if (!wanted(call)) return false;
  const Inside inside;
  if (!inside.outer) return false;
  wchar_t object[kText];
  const DWORD last = GetLastError();
  object_for(handle, object);
  SetLastError(last);
  return should_fail(call, object);
}

}  // namespace

extern "C" {

BOOL WINAPI fault_CreateProcessW(LPCWSTR application, LPWSTR command_line,
                                 LPSECURITY_ATTRIBUTES process_attributes,
                                 LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags,
                                 LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                 LPPROCESS_INFORMATION info) {
  if (fails("CreateProcessW", application != nullptr ? application : command_line)) return FALSE;
  return REAL(CreateProcessW)(application, command_line, process_attributes, thread_attributes,
                              inherit, flags, environment, folder, startup, info);
}

DWORD WINAPI fault_ResumeThread(HANDLE thread) {
  if (fails_on_handle("ResumeThread", thread, object_of_thread)) return static_cast<DWORD>(-1);
  return REAL(ResumeThread)(thread);
}

BOOL WINAPI fault_TerminateProcess(HANDLE process, UINT code) {
  if (fails_on_handle("TerminateProcess", process, object_of)) return FALSE;
  return REAL(TerminateProcess)(process, code);
}

DWORD WINAPI fault_WaitForSingleObject(HANDLE handle, DWORD ms) {
  if (fails_on_handle("WaitForSingleObject", handle, object_of)) return WAIT_FAILED;
  return REAL(WaitForSingleObject)(handle, ms);
}

BOOL WINAPI fault_GetExitCodeProcess(HANDLE process, LPDWORD code) {
  if (fails_on_handle("GetExitCodeProcess", process, object_of)) return FALSE;
  return REAL(GetExitCodeProcess)(process, code);
}

BOOL WINAPI fault_DuplicateHandle(HANDLE from_process, HANDLE handle, HANDLE to_process,
                                  LPHANDLE copy, DWORD access, BOOL inherit, DWORD options) {
  if (fails_on_handle("DuplicateHandle", handle, object_of)) return FALSE;
  return REAL(DuplicateHandle)(from_process, handle, to_process, copy, access, inherit, options);
}

LPWCH WINAPI fault_GetEnvironmentStringsW() {
  if (fails("GetEnvironmentStringsW", L"")) return nullptr;
  return REAL(GetEnvironmentStringsW)();
}

HANDLE WINAPI fault_CreateFileW(LPCWSTR path, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE template_file) {
  if (fails("CreateFileW", path != nullptr ? path : L"")) return INVALID_HANDLE_VALUE;
  return REAL(CreateFileW)(path, access, share, security, disposition, flags, template_file);
}

BOOL WINAPI fault_CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (fails("CreateDirectoryW", path != nullptr ? path : L"")) return FALSE;
  return REAL(CreateDirectoryW)(path, security);
}

BOOL WINAPI fault_UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                            DWORD_PTR attribute, PVOID value, SIZE_T size,
                                            PVOID previous, PSIZE_T returned) {
  if (fails("UpdateProcThreadAttribute", L"")) return FALSE;
  return REAL(UpdateProcThreadAttribute)(list, flags, attribute, value, size, previous, returned);
}

HANDLE WINAPI fault_CreateJobObjectW(LPSECURITY_ATTRIBUTES security, LPCWSTR name) {
  if (fails("CreateJobObjectW", L"")) return nullptr;
  return REAL(CreateJobObjectW)(security, name);
}

BOOL WINAPI fault_AssignProcessToJobObject(HANDLE job, HANDLE process) {
  if (fails_on_handle("AssignProcessToJobObject", process, object_of)) return FALSE;
  return REAL(AssignProcessToJobObject)(job, process);
}

BOOL WINAPI fault_TerminateJobObject(HANDLE job, UINT code) {
  if (fails("TerminateJobObject", L"")) return FALSE;
  return REAL(TerminateJobObject)(job, code);
}

int WSAAPI fault_WSAStartup(WORD version, LPWSADATA data) {
  DWORD error = 0;
  if (fails("WSAStartup", L"", &error)) return static_cast<int>(error);
  return REAL_IN(L"ws2_32.dll", WSAStartup)(version, data);
}

BOOL WINAPI fault_CancelIoEx(HANDLE file, LPOVERLAPPED request) {
  if (fails_on_handle("CancelIoEx", file, object_of)) return FALSE;
  return REAL(CancelIoEx)(file, request);
}

// Tk's tk_messageBox on Windows is the system's box; failing, it returns 0.
int WINAPI fault_MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR title, UINT type) {
  if (fails("MessageBoxW", text != nullptr ? text : L"")) return 0;
  return REAL_IN(L"user32.dll", MessageBoxW)(owner, text, title, type);
}

// Tk takes the mouse when a mouse button is pressed on the window, and nowhere else:
// "after=SetCapture@N" is the Nth click, before it acts.
HWND WINAPI fault_SetCapture(HWND window) {
  if (fails("SetCapture", L"")) return nullptr;
  return REAL_IN(L"user32.dll", SetCapture)(window);
}

uintptr_t __cdecl fault__beginthreadex(void* security, unsigned stack_size,
                                       unsigned(__stdcall* start)(void*), void* argument,
                                       unsigned flags, unsigned* id) {
  if (fails("_beginthreadex", L"")) {
    errno = EAGAIN;
    return 0;
  }
  return REAL_IN(L"msvcrt.dll", _beginthreadex)(security, stack_size, start, argument, flags, id);
}

}  // extern "C"

// The pointer a dllimport call goes through, set before any code runs, and the thunk
// a plain call jumps from.
#define TAKE_OVER(name)                                 \
  extern "C" {                                          \
  extern decltype(&fault_##name) __imp_##name;          \
  decltype(&fault_##name) __imp_##name = &fault_##name; \
  }                                                     \
  asm(".text\n.globl " #name "\n" #name ":\n  jmp *__imp_" #name "(%rip)\n");

TAKE_OVER(CreateProcessW)
TAKE_OVER(ResumeThread)
TAKE_OVER(TerminateProcess)
TAKE_OVER(WaitForSingleObject)
TAKE_OVER(GetExitCodeProcess)
TAKE_OVER(DuplicateHandle)
TAKE_OVER(GetEnvironmentStringsW)
TAKE_OVER(CreateFileW)
TAKE_OVER(CreateDirectoryW)
TAKE_OVER(UpdateProcThreadAttribute)
TAKE_OVER(CreateJobObjectW)
TAKE_OVER(AssignProcessToJobObject)
TAKE_OVER(TerminateJobObject)
TAKE_OVER(WSAStartup)
TAKE_OVER(CancelIoEx)
TAKE_OVER(SetCapture)
TAKE_OVER(MessageBoxW)
TAKE_OVER(_beginthreadex)

// Allocation, failing by the rule "new" like the calls above.
void* operator new(std::size_t size) {
  if (fails("new", L"")) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
