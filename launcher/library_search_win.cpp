// The launcher lies in a project folder, often copied whole from a share, an archive or
// a repository, and is started from wherever its shortcut says. Windows looks for a
// library that is not one of its KnownDLLs in the program's own folder before System32,
// and in the working folder when System32 has none of that name; so do the system's
// libraries for those they load by name later (uxtheme, dwmapi, version and others). A
// DLL of such a name lying there would run inside the launcher. From here on each of
// them is taken from System32 only. The libraries the program imports outright are
// KnownDLLs or COMCTL32 (bound to System32's side-by-side copy by the manifest); the
// others are imported on first use (CMakeLists.txt), by then under this setting; and
// the load configuration (launcher/win/load_config.cpp) asks Windows for the same
// search for the imports it loads before main. SetDllDirectoryW would not do: the
// children, the server among them, would inherit it.
#include <windows.h>

#include "launcher/library_search.h"

void load_system_libraries_only() {
  // Windows 7 has it only with update KB2533623; without, it stays as it was.
  using SetDefault = BOOL(WINAPI*)(DWORD);
  const auto set_default = reinterpret_cast<SetDefault>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set_default != nullptr) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
