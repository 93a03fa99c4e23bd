#include "launcher/tcl_setup.h"

// The system's Tcl finds its library where it was installed.
void prepare_tcl_library(Tcl_Interp* /*interp*/) {}

// X11 executables carry no icon.
void use_program_icon(Tcl_Interp* /*interp*/) {}
