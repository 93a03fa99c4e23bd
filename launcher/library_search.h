// Where the program's process may load libraries from.
#pragma once

// Keeps every library the process loads by name from now on to the system's own
// folder. Called first in main, before Tcl and Tk start.
void load_system_libraries_only();
