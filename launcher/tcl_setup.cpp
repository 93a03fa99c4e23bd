#include "launcher/tcl_setup.h"

#include <tk.h>

bool start_tcl_and_tk(Tcl_Interp* interp) {
  prepare_tcl_library(interp);
  if (Tcl_Init(interp) != TCL_OK || !prepare_tk_library(interp) || Tk_Init(interp) != TCL_OK) {
    return false;
  }
  prepare_option_database(interp);
  use_program_icon(interp);
  return true;
}
