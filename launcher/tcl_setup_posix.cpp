#include <cstdio>

#include "launcher/tcl_setup.h"

// The system's Tcl finds its library where it was installed.
void prepare_tcl_library(Tcl_Interp* /*interp*/) {}

// X11 executables carry no icon.
void use_program_icon(Tcl_Interp* /*interp*/) {}

void report_startup_error(const char* text) { std::fprintf(stderr, "%s\n", text); }
