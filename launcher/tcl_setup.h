// What Tcl and Tk need from the launcher around their start.
#pragma once

#include <tcl.h>

// Tells Tcl where its script library is and which encoding the system uses. Called
// after Tcl_CreateInterp and before Tcl_Init.
void prepare_tcl_library(Tcl_Interp* interp);

// Gives the launcher's windows the icon its executable carries. Called after Tk_Init.
void use_program_icon(Tcl_Interp* interp);

// Tells the user why Tcl or Tk could not start, where a GUI program has no console.
void report_startup_error(const char* text);
