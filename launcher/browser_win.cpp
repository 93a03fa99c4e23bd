#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <system_error>
#include <thread>

#include "launcher/browser.h"
#include "probes/windows_util.h"

void open_in_browser(const std::string& url) {
  // The shell may wait on its helpers; the Tk thread must not. Microsoft asks for COM
  // in an apartment thread, without OLE1 DDE, before calling it. The thread ends right
  // after the call, so the shell must finish its work before returning (NOASYNC), and
  // a failure shows no box of the shell's: nothing is reported.
  // Where no thread can be had, nothing is opened; the failure is not reported either.
  try {
    std::thread([wide = to_wide(url)] {
      const HRESULT com =
          CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
      info.lpVerb = L"open";
      info.lpFile = wide.c_str();
      info.nShow = SW_SHOWNORMAL;
      ShellExecuteExW(&info);
      if (SUCCEEDED(com)) CoUninitialize();
    }).detach();
  } catch (const std::system_error&) {
  }
}
