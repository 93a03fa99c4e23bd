// A real Tk main window for each test, with message boxes recorded instead of shown
// and stand-in tools first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <tcl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_app.h"
#include "test_support.h"

class TkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Test-side Tcl; the program itself never evaluates script text.
  std::string eval(const std::string& script);
  // Runs the event loop for `ms` milliseconds.
  void pump(int ms);
  // Runs the event loop until `done` or the limit; returns whether `done` held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  void make_app();
  std::string status() { return eval(".c.status cget -text"); }
  std::string state(const char* button) {
    return eval(".c.actions." + std::string(button) + " cget -state");
  }

  // The recorded message boxes; `answer` is what they return.
  struct Box {
    std::string icon, type, title, message;
  };
  std::vector<Box> boxes();
  void answer_boxes_with(const std::string& answer);

  // URLs given to the stand-in browser opener so far.
  std::vector<std::string> opened_urls();

  Tcl_Interp* interp = nullptr;
  TempDir project{"vaskel-project"};
  TempDir tools{"vaskel-tools"};
  std::unique_ptr<PathPrefix> on_path;
  std::unique_ptr<LauncherApp> app;
};

// A project with the stand-in server (tests/fixtures/stand_in_server.py) as its
// run_prod.py, on a free port; whatever a test left running goes with it.
class StandInProjectTest : public TkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes config.env: the port, then `extra` (keys of the stand-in).
  void configure(const std::string& extra = "");
  fs::path log_path() const { return project.path() / "logs" / "server.log"; }
  std::string log() const { return read_file(log_path()); }
  // Generous: a Python start on a loaded machine can take seconds.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The number after the last line that starts with `prefix` in the log, or 0.
  long logged_number(const std::string& prefix) const;
  static bool alive(long pid);
  // Whether this process still holds the log file open.
  bool log_is_open() const;
  // From now on each message box adds to ::run_at_box whether the log was open while it
  // was up and how many children's handles were held: "0 0", neither.
  void record_run_at_boxes();
  // Starts the project's server as a user would by hand, not as the launcher's child,
  // and waits until its port answers; its PID, or 0 when it did not come up.
  long start_by_hand();

  int port = 0;

 private:
  fs::path recorded_log_;
};

// Whether this process holds `path` open.
bool holds_open(const fs::path& path);
// How many process descriptors (pidfds) this process holds: a child's handle.
int pidfds_held();

// An X server of the test program's own at `dpi` dots per inch, started once per
// process; its display name, or empty when none could be started.
std::string display_at_dpi(int dpi);
