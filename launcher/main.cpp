#include <tcl.h>
#include <tk.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "launcher/launcher_app.h"
#include "launcher/library_search.h"
#include "project/project.h"
#include "tk_runtime/tk_runtime.h"

namespace {

void show_error(Tcl_Interp* interp, const std::string& text) {
  tcl_call(interp, {"wm", "withdraw", "."});
  tcl_call(interp, {"tk_messageBox", "-title", APP_TITLE, "-icon", "error", "-type", "ok",
                    "-message", text});
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // Before anything else loads a library.
  load_system_libraries_only();
  // Before Tcl starts: it adds variables of its own that the server must not inherit.
  const EnvironmentCopy environment = copy_environment();
  std::string error;
  const auto project_dir = find_project_dir(error);

  Tcl_Interp* interp = create_interpreter(argv[0]);
  if (!start_tcl_and_tk(interp)) {
    report_startup_error(APP_TITLE, Tcl_GetStringResult(interp));
    return 1;
  }
  // The project is the folder of the launcher's own file; any other would be a guess.
  if (!project_dir) {
    show_error(interp, "Nao foi possivel saber em que pasta o launcher esta:\n" + error);
    return 1;
  }
  try {
    LauncherApp app(interp, project_paths(*project_dir), environment);
    Tk_MainLoop();
  } catch (const std::invalid_argument&) {
    return 1;
  } catch (const std::exception& e) {
    show_error(interp, std::string("Falha inesperada ao abrir a janela:\n") + e.what());
    return 1;
  }
  return 0;
}
