// Whether a probe may keep its caller waiting on more than the kernel. A tool run
// (netstat and PowerShell on Windows) takes its time, seconds on a busy machine, and may
// hang until its limit; a netlink query or a read of /proc (Linux) never blocks on
// anything but the kernel and costs less than handing it to a thread would.
#pragma once

// get_port_listener
bool listener_lookup_may_wait();

// project_server_check
bool process_check_may_wait();
