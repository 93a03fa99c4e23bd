#include "launcher/tcl_setup.h"

// The system's Tcl finds its library where it was installed.
void prepare_tcl_library() {}
