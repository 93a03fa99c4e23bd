#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "launcher/browser.h"
#include "probes/windows_util.h"

void open_in_browser(const std::string& url) {
  // ShellExecuteW may wait on the shell's helpers; the Tk thread must not. Microsoft
  // asks for COM in an apartment thread, without OLE1 DDE, before calling it.
  std::thread([wide = to_wide(url)] {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
  }).detach();
}
