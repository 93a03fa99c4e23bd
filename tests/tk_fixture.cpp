#include "tk_fixture.h"

#include <tk.h>

#include "probes/text.h"
#include "tk_runtime/tk_runtime.h"

void TkTest::SetUp() {
  static bool found = (Tcl_FindExecutable(nullptr), true);
  (void)found;
  interp = Tcl_CreateInterp();
  ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
  ASSERT_EQ(Tk_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
  eval(
      "set ::boxes {}; set ::box_answer ok\n"
      "proc tk_messageBox {args} {\n"
      "  lappend ::boxes [lmap k {-icon -type -title -message} {dict get $args $k}]\n"
      "  return $::box_answer\n"
      "}");

  write_script(tools.path() / "xdg-open",
               "date +%s.%N >> \"$(dirname \"$0\")/urls.times\"\n"
               "echo \"$1\" >> \"$(dirname \"$0\")/urls\"\n");
  on_path = std::make_unique<PathPrefix>(tools.path());
}

void TkTest::TearDown() {
  app.reset();
  if (interp != nullptr) {
    Tcl_Eval(interp, "if {[winfo exists .]} {destroy .}");
    Tcl_DeleteInterp(interp);
  }
  on_path.reset();
}

std::string TkTest::eval(const std::string& script) {
  if (Tcl_Eval(interp, script.c_str()) != TCL_OK) {
    ADD_FAILURE() << script << ": " << Tcl_GetStringResult(interp);
  }
  return Tcl_GetStringResult(interp);
}

void TkTest::pump(int ms) {
  pump_until([] { return false; }, std::chrono::milliseconds(ms));
}

bool TkTest::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return poll_until(
      [&] {
        while (Tcl_DoOneEvent(TCL_DONT_WAIT) != 0) {
        }
        return done();
      },
      std::chrono::steady_clock::now() + limit);
}

void TkTest::make_app() {
  app = std::make_unique<LauncherApp>(interp, project_paths(project.path()));
  eval("update");
}

std::vector<TkTest::Box> TkTest::boxes() {
  std::vector<Box> result;
  Tcl_Obj* list = Tcl_GetVar2Ex(interp, "boxes", nullptr, TCL_GLOBAL_ONLY);
  int count = 0;
  Tcl_Obj** items = nullptr;
  Tcl_ListObjGetElements(nullptr, list, &count, &items);
  for (int i = 0; i < count; ++i) {
    int n = 0;
    Tcl_Obj** f = nullptr;
    Tcl_ListObjGetElements(nullptr, items[i], &n, &f);
    result.push_back(
        {Tcl_GetString(f[0]), Tcl_GetString(f[1]), Tcl_GetString(f[2]), Tcl_GetString(f[3])});
  }
  return result;
}

void TkTest::answer_boxes_with(const std::string& answer) {
  Tcl_SetVar(interp, "box_answer", answer.c_str(), TCL_GLOBAL_ONLY);
}

std::vector<std::string> TkTest::opened_urls() {
  return split_lines(read_file(tools.path() / "urls"));
}
