// Calling Tcl commands word by word, so that no data is ever parsed as script.
#pragma once

#include <tcl.h>

#include <initializer_list>
#include <string>
#include <string_view>

// Runs the command made of `words` (each one Tcl word, taken literally) at global
// level. Returns the Tcl status code.
int tcl_call(Tcl_Interp* interp, std::initializer_list<std::string_view> words);

// The same, with the elements of the list `more_words` as further words after `words`.
int tcl_call(Tcl_Interp* interp, std::initializer_list<std::string_view> words,
             Tcl_Obj* more_words);

// The interpreter's result as text.
std::string tcl_result(Tcl_Interp* interp);
