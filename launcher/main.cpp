#include <tcl.h>
#include <tk.h>

#include <stdexcept>

#include "launcher/launcher_app.h"
#include "launcher/tcl_setup.h"
#include "project/project.h"

int main(int /*argc*/, char** argv) {
  // Before Tcl starts: it adds variables of its own that the server must not inherit.
  const EnvironmentCopy environment = copy_environment();
  const ProjectPaths paths = project_paths(find_project_dir());

  Tcl_FindExecutable(argv[0]);
  Tcl_Interp* interp = Tcl_CreateInterp();
  prepare_tcl_library(interp);
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    report_startup_error(Tcl_GetStringResult(interp));
    return 1;
  }
  use_program_icon(interp);
  try {
    LauncherApp app(interp, paths, environment);
    Tk_MainLoop();
  } catch (const std::invalid_argument&) {
    return 1;
  }
  return 0;
}
