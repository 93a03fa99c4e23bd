// Shows the launcher's window on the project folder given as the argument and prints
// its status line and the states of its three buttons after the first status check:
// for tests that run the launcher as another user.
#include <tcl.h>

#include <cstdio>
#include <stdexcept>

#include "launcher/launcher_app.h"
#include "tests/window_line.h"
#include "tk_runtime/tk_runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Tcl_Interp* interp = create_interpreter(argv[0]);
  if (!start_tcl_and_tk(interp)) {
    std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
    return 1;
  }
  try {
    LauncherApp app(interp, project_paths(path_from_text(argv[1])));
    std::printf("%s\n", window_line(interp).c_str());
  } catch (const std::invalid_argument&) {
    return 1;
  }
  return 0;
}
