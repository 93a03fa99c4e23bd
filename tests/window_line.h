// The window's state as one line, for the test programs that drive the launcher from a
// script: the status text, then the state of each button, separated by "|".
#pragma once

#include <tcl.h>

#include <string>

#include "tk_runtime/tk_runtime.h"

inline std::string window_line(Tcl_Interp* interp) {
  std::string line;
  for (const char* widget :
       {".c.status", ".c.actions.start", ".c.actions.stop", ".c.actions.browser"}) {
    tcl_call(interp, {widget, "cget", line.empty() ? "-text" : "-state"});
    line += (line.empty() ? "" : "|") + tcl_result(interp);
  }
  return line;
}
