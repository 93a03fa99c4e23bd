// What Tcl needs before its interpreter starts.
#pragma once

// Tells Tcl where its script library is. Called after Tcl_FindExecutable and before
// the first interpreter is created.
void prepare_tcl_library();
