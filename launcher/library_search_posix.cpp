#include "launcher/library_search.h"

// The dynamic linker looks only where the system and the program's own run path say,
// never in the working folder or beside the executable.
void load_system_libraries_only() {}
