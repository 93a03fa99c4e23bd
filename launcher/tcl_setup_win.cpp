// The bundle is flat: vaskel.exe, the Tcl/Tk DLLs and lib\tcl8.6, lib\tk8.6 side by
// side. Tcl looks for its library in <exe folder>\..\lib only, so it is told here,
// through the interpreter rather than TCL_LIBRARY, which the server would inherit.
#include <system_error>

#include "launcher/tcl_call.h"
#include "launcher/tcl_setup.h"
#include "project/platform.h"

namespace fs = std::filesystem;

namespace {

std::string tcl_path(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

Tcl_Obj* new_string(const std::string& text) {
  return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

}  // namespace

void prepare_tcl_library(Tcl_Interp* interp) {
  const fs::path library = own_executable_path().parent_path() / "lib" / "tcl8.6";
  std::error_code ec;
  if (!fs::exists(library / "init.tcl", ec)) return;  // a Tcl of the usual layout

  // Tcl_FindExecutable already looked for the system encoding in the wrong place and
  // settled for a fallback: now that the encodings can be found, ask again.
  Tcl_Obj* encodings = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(encodings);
  Tcl_ListObjAppendElement(nullptr, encodings, new_string(tcl_path(library / "encoding")));
  Tcl_SetEncodingSearchPath(encodings);
  Tcl_DecrRefCount(encodings);
  Tcl_DString name;
  Tcl_SetSystemEncoding(nullptr, Tcl_GetEncodingNameFromEnvironment(&name));
  Tcl_DStringFree(&name);

  // Tcl_Init takes a set tcl_library as the one place to look; Tk then finds lib\tk8.6
  // beside it through auto_path.
  Tcl_SetVar2Ex(interp, "tcl_library", nullptr, new_string(tcl_path(library)), TCL_GLOBAL_ONLY);
}

void use_program_icon(Tcl_Interp* interp) {
  // Tk's default is its own feather; "-default" makes the executable's first icon
  // that of every toplevel, message boxes included.
  tcl_call(interp, {"wm", "iconbitmap", ".", "-default", tcl_path(own_executable_path())});
}
