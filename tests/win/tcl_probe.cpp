// Starts Tcl and Tk the way vaskel.exe does, with the same resources, and prints what
// they settled on, one "name=value" line each. Its one argument is a file on disk that
// Tcl is asked about, through the disk's filesystem beside the one in memory.
#include <tcl.h>
#include <tk.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "launcher/tcl_call.h"
#include "launcher/tcl_setup.h"
#include "probes/windows_util.h"

namespace {

void print(const std::string& name, const std::string& value) {
  std::printf("%s=%s\n", name.c_str(), value.c_str());
}

std::string value_of(Tcl_Interp* interp, std::initializer_list<std::string_view> command) {
  return tcl_call(interp, command) == TCL_OK ? tcl_result(interp) : "error: " + tcl_result(interp);
}

std::string first_argument() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  const std::string first = count > 1 ? to_utf8(words[1]) : "";
  LocalFree(words);
  return first;
}

}  // namespace

int main() {
  Tcl_FindExecutable(nullptr);
  Tcl_Interp* interp = Tcl_CreateInterp();
  prepare_tcl_library(interp);
  if (Tcl_Init(interp) != TCL_OK) {
    print("tcl_init", tcl_result(interp));
    return 0;
  }
  print("encoding", value_of(interp, {"encoding", "system"}));
  print("ansi", "cp" + std::to_string(GetACP()));
  print("library", value_of(interp, {"info", "library"}));
  if (Tk_Init(interp) != TCL_OK) {
    print("tk_init", tcl_result(interp));
    return 0;
  }
  print("tk_library", value_of(interp, {"set", "tk_library"}));
  print("disk_file", value_of(interp, {"file", "exists", first_argument()}));
  use_program_icon(interp);
  print("images", value_of(interp, {"image", "names"}));
  // What the launcher set for itself must not be in what its children inherit.
  for (const wchar_t* name : {L"TCL_LIBRARY", L"TK_LIBRARY"}) {
    wchar_t buffer[8];
    print(to_utf8(name), GetEnvironmentVariableW(name, buffer, 8) > 0 ? "set" : "unset");
  }
  Tcl_DeleteInterp(interp);
  return 0;
}
