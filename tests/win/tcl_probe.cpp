// Starts Tcl and Tk the way vaskel.exe does and prints what they settled on, one
// "name=value" line each, for the test that runs it from a flat folder.
#include <tcl.h>
#include <tk.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "launcher/tcl_call.h"
#include "launcher/tcl_setup.h"

namespace {

void print(const std::string& name, const std::string& value) {
  std::printf("%s=%s\n", name.c_str(), value.c_str());
}

std::string value_of(Tcl_Interp* interp, std::initializer_list<std::string_view> command) {
  return tcl_call(interp, command) == TCL_OK ? tcl_result(interp) : "error: " + tcl_result(interp);
}

}  // namespace

int main() {
  Tcl_FindExecutable(nullptr);
  Tcl_Interp* interp = Tcl_CreateInterp();
  prepare_tcl_library(interp);
  if (Tcl_Init(interp) != TCL_OK) {
    print("tcl_init", tcl_result(interp));
    return 1;
  }
  print("encoding", value_of(interp, {"encoding", "system"}));
  print("ansi", "cp" + std::to_string(GetACP()));
  print("library", value_of(interp, {"info", "library"}));
  if (Tk_Init(interp) != TCL_OK) {
    print("tk_init", tcl_result(interp));
    return 1;
  }
  print("tk_library", value_of(interp, {"set", "tk_library"}));
  use_program_icon(interp);
  print("images", value_of(interp, {"image", "names"}));
  // What the launcher set for itself must not be in what its children inherit.
  for (const char* name : {"TCL_LIBRARY", "TK_LIBRARY"}) {
    wchar_t buffer[8];
    const bool present =
        GetEnvironmentVariableW(std::wstring(name, name + strlen(name)).c_str(), buffer, 8) > 0;
    print(name, present ? "set" : "unset");
  }
  Tcl_DeleteInterp(interp);
  return 0;
}
