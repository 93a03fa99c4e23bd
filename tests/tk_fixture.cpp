#include "tk_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <tk.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "probes/port_probe.h"
#include "probes/text.h"
#include "tk_runtime/tk_runtime.h"

extern char** environ;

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

void StandInProjectTest::SetUp() {
  TkTest::SetUp();
  port = free_port();
  fs::copy_file(STAND_IN_SERVER, project.path() / "run_prod.py");
}

void StandInProjectTest::TearDown() {
  if (const long pid = logged_number("pid "); pid > 0) kill(static_cast<pid_t>(-pid), SIGKILL);
  TkTest::TearDown();
}

void StandInProjectTest::configure(const std::string& extra) {
  write_file(project.path() / "config.env", "FLASK_PORT=" + std::to_string(port) + "\n" + extra);
}

bool StandInProjectTest::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
  return pump_until([&] { return log().find(text) != std::string::npos; }, limit);
}

long StandInProjectTest::logged_number(const std::string& prefix) const {
  long value = 0;
  for (const auto& line : split_lines(log())) {
    if (line.rfind(prefix, 0) == 0) value = std::atol(line.c_str() + prefix.size());
  }
  return value;
}

bool StandInProjectTest::alive(long pid) {
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0;
}

bool StandInProjectTest::log_is_open() const { return holds_open(log_path()); }

bool holds_open(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

int pidfds_held() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    count += fs::read_symlink(entry.path(), ec) == "anon_inode:[pidfd]";
  }
  return count;
}

void StandInProjectTest::record_run_at_boxes() {
  recorded_log_ = log_path();
  Tcl_CreateObjCommand(
      interp, "run_held",
      [](ClientData data, Tcl_Interp* i, int, Tcl_Obj* const*) {
        const std::string held = std::to_string(holds_open(*static_cast<fs::path*>(data))) + " " +
                                 std::to_string(pidfds_held());
        Tcl_SetObjResult(i, Tcl_NewStringObj(held.c_str(), -1));
        return TCL_OK;
      },
      &recorded_log_, nullptr);
  eval(
      "set ::run_at_box {}\n"
      "rename tk_messageBox box_before_run\n"
      "proc tk_messageBox {args} {\n"
      "  lappend ::run_at_box [run_held]\n"
      "  box_before_run {*}$args\n"
      "}");
}

long StandInProjectTest::start_by_hand() {
  fs::create_directories(project.path() / "logs");
  const std::string script = (project.path() / "run_prod.py").string();
  const std::string command = "cd '" + project.path().string() + "' && exec python3 '" + script +
                              "' >> '" + log_path().string() + "' 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t shell = 0;
  if (posix_spawnp(&shell, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return 0;
  }
  if (!poll_until([&] { return is_port_open(port); },
                  std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
    return 0;
  }
  return logged_number("pid ");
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

// An X server of this test's own at `dpi` dots per inch, started once per process. It
// ends by itself when its last client goes: Tk keeps its connection to a display until
// the process ends, so no one may stop the server earlier.
std::string display_at_dpi(int dpi) {
  static std::map<int, std::string> displays;
  std::string& name = displays[dpi];
  if (!name.empty()) return name;
  int ready[2];
  if (pipe(ready) != 0) return "";
  const std::string fd = std::to_string(ready[1]);
  const std::string dots = std::to_string(dpi);
  std::vector<std::string> words = {"Xvfb",      "-displayfd", fd,          "-dpi",
                                    dots,        "-screen",    "0",         "1280x1024x24",
                                    "-nolisten", "tcp",        "-terminate"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  std::string number;
  char c = 0;
  while (spawned == 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (!number.empty()) name = ":" + number;
  return name;
}
