#include "probes/probe_waits.h"

bool listener_lookup_may_wait() { return false; }

bool process_check_may_wait() { return false; }
