// The Tcl and Tk the program runs in: started the program's way (on Windows from the
// script libraries inside the executable, nothing read from disk), and Tcl commands
// called word by word, so that no data is ever parsed as script.
#pragma once

#include <tcl.h>

#include <initializer_list>
#include <string>
#include <string_view>

// Starts Tcl in this process (Tcl_FindExecutable, with `argv0` the program's argv[0])
// and creates the program's interpreter, with the system's encoding read from where
// the platform keeps Tcl's library.
Tcl_Interp* create_interpreter(const char* argv0);

// Starts Tcl and then Tk in `interp`, fresh from create_interpreter, and gives the
// program's windows the icon its executable carries. Returns false, with the reason as
// the interpreter's result, when either cannot start.
bool start_tcl_and_tk(Tcl_Interp* interp);

// Tells the user why Tcl or Tk could not start, where a GUI program has no console,
// in a box titled `title`.
void report_startup_error(const char* title, const char* text);

// Runs the command made of `words` (each one Tcl word, taken literally) at global
// level. Returns the Tcl status code.
int tcl_call(Tcl_Interp* interp, std::initializer_list<std::string_view> words);

// The same, with the elements of the list `more_words` as further words after `words`.
int tcl_call(Tcl_Interp* interp, std::initializer_list<std::string_view> words,
             Tcl_Obj* more_words);

// The interpreter's result as text.
std::string tcl_result(Tcl_Interp* interp);
