// A read-only tree of files held in memory, served to Tcl as a filesystem of its own
// below one fixed path, so that Tcl and Tk read their script libraries from inside the
// executable exactly as from a folder, without anything written to disk. It answers
// as a Windows folder does where a script may notice: names match whatever their
// case, an empty step ("a//b") is one separator, and every file and folder has a time.
#pragma once

#include <cstdint>
#include <string_view>

// Mounts the files of `archive` (the layout tk_runtime/win/pack_script_library.py writes)
// below `root`, an absolute Tcl path such as "//./vaskel"; `modified` (seconds since
// 1970) is the time every file and folder reports. Needs Tcl initialised
// (Tcl_CreateInterp or Tcl_FindExecutable). Once mounted, later calls change nothing
// and return true. The bytes of `archive` must stay for the life of the process.
// Returns false, mounting nothing, when the archive is malformed.
bool mount_memory_files(std::string_view archive, std::string_view root, int64_t modified);
