// What Tcl and Tk need from the launcher around their start.
#pragma once

#include <tcl.h>

#include <string>

// Starts Tcl in this process (Tcl_FindExecutable, with `argv0` the program's argv[0])
// and creates the launcher's interpreter, with the system's encoding read from where
// the platform keeps Tcl's library.
Tcl_Interp* create_interpreter(const char* argv0);

// Starts Tcl and then Tk in `interp`, fresh from create_interpreter, with the steps
// below in their order, and gives the launcher's windows the program's icon. Returns
// false, with the reason as the interpreter's result, when either cannot start.
bool start_tcl_and_tk(Tcl_Interp* interp);

// The platform's steps of that start.

// Tells Tcl where its script library is. Called before Tcl_Init.
void prepare_tcl_library(Tcl_Interp* interp);

// Settles where Tcl looks for packages and modules, where Tk's scripts are and the
// language of Tk's own texts. Called after Tcl_Init and before Tk_Init. Returns false,
// with the reason as the interpreter's result, when that cannot be done.
bool prepare_tk_library(Tcl_Interp* interp);

// Fills Tk's option database, which the widgets take their defaults from. Called
// after Tk_Init, before any widget is made.
void prepare_option_database(Tcl_Interp* interp);

// Gives the launcher's windows the icon its executable carries. Called after Tk_Init.
void use_program_icon(Tcl_Interp* interp);

// Tells the user why Tcl or Tk could not start, where a GUI program has no console.
void report_startup_error(const char* text);

// A Windows locale name in msgcat's form, as msgcat itself derives it from the registry
// where it has Tcl's registry package (which the Windows build does not carry):
// "pt-BR" gives "pt_br", "sr-Latn-RS" "sr_rs_latin", "es-419" "es". Empty when the
// name has no language msgcat would take.
std::string msgcat_locale(std::string name);
