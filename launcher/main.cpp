#include <tcl.h>
#include <tk.h>

#include <stdexcept>

#include "launcher/launcher_app.h"
#include "launcher/library_search.h"
#include "project/project.h"
#include "tk_runtime/tk_runtime.h"

int main(int /*argc*/, char** argv) {
  // Before anything else loads a library.
  load_system_libraries_only();
  // Before Tcl starts: it adds variables of its own that the server must not inherit.
  const EnvironmentCopy environment = copy_environment();
  const ProjectPaths paths = project_paths(find_project_dir());

  Tcl_Interp* interp = create_interpreter(argv[0]);
  if (!start_tcl_and_tk(interp)) {
    report_startup_error(APP_TITLE, Tcl_GetStringResult(interp));
    return 1;
  }
  try {
    LauncherApp app(interp, paths, environment);
    Tk_MainLoop();
  } catch (const std::invalid_argument&) {
    return 1;
  }
  return 0;
}
