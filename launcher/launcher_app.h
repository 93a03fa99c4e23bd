// The launcher window: its widgets, the status cycle and the user's actions.
#pragma once

#include <tcl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/server_child.h"
#include "project/project.h"

inline constexpr const char* APP_TITLE = "Vaskel";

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

  void build_ui();
  void set_status(const std::string& text);

  void refresh_status();
  void set_stopped_status();
  void set_running_status();
  void set_external_port_status();

  void start_server();
  void stop_server();
  void open_browser();
  void on_close();

  // The browser waiter's body. It gets copies of the port and address, so it outlives
  // the window safely; it sets `answered` (when given) once the port answers.
  static void open_when_ready(int port, std::string url,
                              std::shared_ptr<std::atomic<bool>> answered = nullptr);

  int port() const { return port_; }

  // Runs `action` for Tcl: whatever it throws is shown in an error box naming `name`,
  // and the window goes on.
  void run_guarded(const std::function<void()>& action, const char* name);

  // Runs `action` for input from the window (a click, a key, the close request, the
  // periodic check's timer): while it runs the window is held, and input that reaches
  // it meanwhile is dropped.
  void run_from_window(void (LauncherApp::*action)(), const char* name);

 private:
  friend struct HeldWindow;
  void run_status_cycle();
  void run_held_action(void (LauncherApp::*action)(), const char* name);
  void report_failure(std::exception_ptr error, const char* name) noexcept;
  void schedule_next_check();
  // Runs `work`, which touches no Tcl, on a thread of its own while the window's
  // thread keeps the held window drawn; inline when the window is not held or no
  // thread can be had.
  void run_held(const std::function<void()>& work);
  void show_held();
  void show_busy_look();
  void end_held();
  void set_button_state(const char* button, const char* state);
  std::string message_box(const char* icon, const char* type, const std::string& text);
  void drop_child();
  bool child_running();
  std::string project_dir_text() const;

  Tcl_Interp* root;
  const ProjectPaths paths;
  EnvironmentCopy server_environment;
  Settings config;
  int port_ = 0;
  std::string url;
  std::optional<ServerChild> process;
  std::chrono::steady_clock::time_point launched_at;  // of `process`
  std::shared_ptr<std::atomic<bool>> port_answered;   // for `process`, by its waiter
  std::optional<long> external_pid;
  bool external_pid_is_project = false;
  bool external_pid_known = false;  // whether that answer came from a lookup that could tell
  std::chrono::steady_clock::time_point external_lookup_due;  // when to ask again, if not
  bool showing_failure = false;                               // an unexpected failure's box is up
  std::optional<LogFile> log_file;
  std::string pending_check;  // id of the one pending periodic check
  int hold_depth = 0;         // an action or check holds the window
  std::chrono::steady_clock::time_point held_since;
  std::chrono::milliseconds busy_look_after{0};
  bool busy_look = false;  // the busy window covers the held window
  std::vector<std::pair<const char*, const char*>> held_states;  // buttons, once released
  struct Later {
    void (LauncherApp::*action)();
    const char* name;
  };
  std::vector<Later> later;  // input the held window took, to act on after the hold
};
