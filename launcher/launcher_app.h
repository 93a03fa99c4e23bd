// The launcher: its settings and their boxes, the entries from Tcl (the buttons, the
// close request, the periodic check), the status cycle, the failure boundary and the
// close. The window, the hold and the servers each have a room of their own:
// window.h, held_window.h (what a click during a hold does), server_control.h.
#pragma once

#include <tcl.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/held_window.h"
#include "launcher/server_control.h"
#include "launcher/window.h"
#include "project/project.h"

class LauncherApp {
 public:
  // Fills the Tk main window "." of `interp` and runs the first status check. When
  // config.env cannot be read or FLASK_PORT is no valid port, shows an error box and
  // throws std::invalid_argument. The server gets `environment` (the launcher's own,
  // taken before Tcl started).
  LauncherApp(Tcl_Interp* interp, ProjectPaths paths,
              EnvironmentCopy environment = copy_environment());
  ~LauncherApp();
  LauncherApp(const LauncherApp&) = delete;
  LauncherApp& operator=(const LauncherApp&) = delete;

  void refresh_status() { control_->refresh_status(); }
  void set_stopped_status() { control_->set_stopped_status(); }
  void set_running_status() { control_->set_running_status(); }
  void set_external_port_status() { control_->set_external_port_status(); }

  void start_server() { control_->start_server(); }
  void stop_server() { control_->stop_server(); }
  void open_browser() { control_->open_browser(); }
  // The close request: asks whether to stop a server of this project first, then
  // destroys the window; where no box can ask, the window stays. Runs events (the
  // question's box).
  void on_close();

  int port() const { return control_->port(); }

  // The failure boundary: whatever `action` throws is shown in an error box naming
  // `name`, and the window goes on. Runs events (the box).
  void run_guarded(const std::function<void()>& action, const char* name);

  // Public only for tests: runs `action` as the entry from Tcl called `name` (one of
  // the table's) is run, held, judged by the hold as that entry's input.
  void run_from_window(void (LauncherApp::*action)(), const char* name);

 private:
  // An entry from Tcl.
  struct Entry {
    const char* command;
    void (LauncherApp::*action)();
    const char* name;  // in a failure's box
    std::optional<Button> button;
    HeldWindow::Input input;
  };
  struct Bound {
    LauncherApp* app;
    const Entry* entry;
  };
  static int entry_command(ClientData data, Tcl_Interp*, int, Tcl_Obj* const*);
  // Runs the entry as the hold decides (held_window.h); nothing escapes into Tcl's C
  // frames. Runs events.
  void run_entry(const Entry& entry);
  void run_status_cycle();
  void schedule_next_check();
  void report_failure(std::exception_ptr error, const char* name) noexcept;
  void build_ui();

  Tcl_Interp* root;
  const ProjectPaths paths;
  EnvironmentCopy server_environment;
  Settings config;
  MainWindow window_;
  HeldWindow held_;
  std::optional<ServerControl> control_;
  Bound bound_[5] = {};
  std::deque<Entry> test_entries_;  // for run_from_window
  std::string pending_check;        // id of the one pending periodic check
  bool showing_failure = false;     // an unexpected failure's box is up
};
