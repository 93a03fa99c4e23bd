#include "probes/probe_waits.h"

bool listener_lookup_may_wait() { return true; }

bool process_check_may_wait() { return true; }
