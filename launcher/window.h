// The launcher's window: its widgets and their paths, the layout at the display's DPI,
// the three displays, the raw message box and the busy window of `tk busy`. The one
// writer of the widgets; it decides nothing about when they change (held_window.h does).
#pragma once

#include <tcl.h>

#include <optional>
#include <string>

inline constexpr const char* APP_TITLE = "Vaskel";

// What the status line and the three buttons show, always together.
enum class ServerDisplay { stopped, running, port_taken };

enum class Button { start, stop, browser };

// The Tcl commands the window's input calls.
struct WindowCommands {
  const char* start;
  const char* stop;
  const char* browser;
  const char* close;
};

class MainWindow {
 public:
  explicit MainWindow(Tcl_Interp* interp) : interp_(interp) {}

  // Titles and sizes the main window out of sight, with `close` as the close request.
  void prepare(const char* close);
  // Builds the widgets, with "Status: verificando..." and every button enabled, and
  // grows the window to what they ask for.
  void build(const std::string& url, const WindowCommands& commands);
  // Maps the window.
  void reveal();

  // Sets the status text and the three buttons' states of `display` at once. Runs no
  // events.
  void show(ServerDisplay display);
  // Whether the window shows `display` now.
  bool shows(ServerDisplay display) const { return shown_ == display; }
  // Whether the button shows enabled; false once the window is gone.
  bool enabled(Button button);
  bool exists();

  // A modal box titled APP_TITLE; returns the answer ("ok", "yes", "no"). Runs events
  // (Tk's own loop) until the user answers.
  std::string box(const char* icon, const char* type, const std::string& text);
  // Handles every event that is pending now (Tk's `update`), timers included.
  void handle_pending_events();
  // Covers the window with the busy window and the system's busy cursor; it takes all
  // input. Runs no events.
  void busy_hold();
  void busy_forget();

 private:
  Tcl_Interp* interp_;
  std::optional<ServerDisplay> shown_;  // none until the first display, and while one fails
};
