// The platform's steps of start_tcl_and_tk (tk_runtime.h), in the order it takes them.
#pragma once

#include <tcl.h>

#include <string>

// Tells Tcl where its script library is. Called before Tcl_Init.
void prepare_tcl_library(Tcl_Interp* interp);

// Settles where Tcl looks for packages and modules, where Tk's scripts are and the
// language of Tk's own texts. Called after Tcl_Init and before Tk_Init. Returns false,
// with the reason as the interpreter's result, when that cannot be done.
bool prepare_tk_library(Tcl_Interp* interp);

// Fills Tk's option database, which the widgets take their defaults from. Called
// after Tk_Init, before any widget is made.
void prepare_option_database(Tcl_Interp* interp);

// Gives the program's windows the icon its executable carries. Called after Tk_Init.
void use_program_icon(Tcl_Interp* interp);

// A Windows locale name in msgcat's form, as msgcat itself derives it from the registry
// where it has Tcl's registry package (which the Windows build does not carry):
// "pt-BR" gives "pt_br", "sr-Latn-RS" "sr_rs_latin", "es-419" "es". Empty when the
// name has no language msgcat would take.
std::string msgcat_locale(std::string name);
