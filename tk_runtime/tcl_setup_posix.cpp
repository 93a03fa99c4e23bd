#include <cstdio>

#include "tk_runtime/tcl_setup.h"
#include "tk_runtime/tk_runtime.h"

// The system's Tcl and Tk find their libraries, packages and language where they were
// installed and where the user's settings say, as every Tk program on the system does.
Tcl_Interp* create_interpreter(const char* argv0) {
  Tcl_FindExecutable(argv0);
  return Tcl_CreateInterp();
}

void prepare_tcl_library(Tcl_Interp* /*interp*/) {}

bool prepare_tk_library(Tcl_Interp* /*interp*/) { return true; }

// The user's X resources apply, as to any X program.
void prepare_option_database(Tcl_Interp* /*interp*/) {}

// X11 executables carry no icon.
void use_program_icon(Tcl_Interp* /*interp*/) {}

void report_startup_error(const char* /*title*/, const char* text) {
  std::fprintf(stderr, "%s\n", text);
}
