// A DLL planted where Windows might look for a library of its name (copied under the
// names of the DLLs vaskel.exe and the system's libraries load): when any process
// loads it, it leaves an empty file "<its own path>.loaded". It exports what vaskel.exe
// takes from the DLLs it imports on first use, so that a copy named after one of them
// would also be accepted in place of a static import; each export only fails.
#include <windows.h>

namespace {

void leave_marker(HMODULE self) {
  wchar_t path[MAX_PATH + 8];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  lstrcpyW(path + n, L".loaded");
  HANDLE marker =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) leave_marker(self);
  return TRUE;
}

// NETAPI32's and USERENV's.
extern "C" __declspec(dllexport) DWORD WINAPI NetApiBufferFree() { return ERROR_NOT_SUPPORTED; }
extern "C" __declspec(dllexport) DWORD WINAPI NetGetDCName() { return ERROR_NOT_SUPPORTED; }
extern "C" __declspec(dllexport) DWORD WINAPI NetUserGetInfo() { return ERROR_NOT_SUPPORTED; }
extern "C" __declspec(dllexport) BOOL WINAPI GetProfilesDirectoryW() { return FALSE; }
