// The held window: what a hold shows, when its busy look comes, what becomes of the
// input it takes, and its boxes. In a real Tk window, with real child processes.
#include "launcher/held_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <tk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probes/text.h"
#include "tests/window_line.h"
#include "tk_fixture.h"

namespace {

using namespace std::chrono_literals;

// The window and its hold alone, without the launcher.
class HeldWindowFixture : public TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    eval("proc noop {args} {}");
  }
  // The window shown, with test_click as the command of Abrir navegador: admitted by
  // `held`; kept input is recorded in ::order as "kept" when acted on, a click run at
  // once as "ran".
  void show_with_test_click(MainWindow& window, HeldWindow& held) {
    window.prepare("noop");
    window.build("http://localhost:5000", {"noop", "noop", "test_click", "noop"});
    window.reveal();
    Tcl_CreateObjCommand(
        interp, "test_click",
        [](ClientData data, Tcl_Interp* i, int, Tcl_Obj* const*) {
          const auto verdict =
              static_cast<HeldWindow*>(data)->admit(HeldWindow::Input::click, Button::browser,
                                                    [i] { Tcl_Eval(i, "lappend ::order kept"); });
          if (verdict == HeldWindow::Verdict::run) Tcl_Eval(i, "lappend ::order ran");
          return TCL_OK;
        },
        &held, nullptr);
  }
};

TEST_F(HeldWindowFixture, OneDisplayShowsWholeAtTheHoldsEndOrBeforeItsBox) {
  MainWindow window(interp);
  window.prepare("noop");
  window.build("http://localhost:5000", {"noop", "noop", "noop", "noop"});
  window.show(ServerDisplay::running);
  HeldWindow held(window);
  const std::string running = "Status: rodando|disabled|normal|normal";
  const std::string stopped = "Status: parado|normal|disabled|disabled";
  const std::string taken = "Status: porta em uso por outro processo|disabled|disabled|normal";
  std::string during;
  held.run(300ms, [&] {
    held.show(ServerDisplay::stopped);
    during = window_line(interp);
  });
  EXPECT_EQ(during, running);
  EXPECT_EQ(window_line(interp), stopped);

  // A box shows the window as it is: the display asked for before it, text and buttons.
  eval("proc tk_messageBox {args} {lappend ::seen [window_line]; return ok}");
  Tcl_CreateObjCommand(
      interp, "window_line",
      [](ClientData, Tcl_Interp* i, int, Tcl_Obj* const*) {
        const std::string line = window_line(i);
        Tcl_SetObjResult(i, Tcl_NewStringObj(line.c_str(), -1));
        return TCL_OK;
      },
      nullptr, nullptr);
  eval("set ::seen {}");
  held.run(300ms, [&] {
    held.show(ServerDisplay::port_taken);
    held.box("info", "ok", "x");
    during = window_line(interp);
  });
  EXPECT_EQ(eval("lindex $::seen 0"), taken);
  EXPECT_EQ(during, taken);
  EXPECT_EQ(window_line(interp), taken);
}

// A box lifts the hold for as long as it is up, and the hold comes back whatever ends
// the box: a hold lost for good would run every later click at once, even during Parar.
TEST_F(HeldWindowFixture, LiftGivesTheHoldBackHoweverItEnds) {
  MainWindow window(interp);
  window.prepare("noop");
  window.build("http://localhost:5000", {"noop", "noop", "noop", "noop"});
  HeldWindow held(window);
  bool held_in_box = true;
  bool held_after = false;
  held.run(300ms, [&] {
    try {
      const HeldWindow::Lift lift(held);
      held_in_box = held.held();
      throw std::runtime_error("the box failed");
    } catch (const std::runtime_error&) {
    }
    held_after = held.held();
    EXPECT_EQ(held.admit(HeldWindow::Input::check, std::nullopt, [] {}),
              HeldWindow::Verdict::next_turn);
  });
  EXPECT_FALSE(held_in_box);
  EXPECT_TRUE(held_after);
  EXPECT_FALSE(held.held());
  EXPECT_EQ(held.admit(HeldWindow::Input::click, Button::start, [] {}), HeldWindow::Verdict::run);
}

// What the work throws on the worker is thrown on the window's thread, and the hold
// ends with it.
TEST_F(HeldWindowFixture, WhatTheWorkerThrowsPassesOn) {
  MainWindow window(interp);
  window.prepare("noop");
  window.build("http://localhost:5000", {"noop", "noop", "noop", "noop"});
  HeldWindow held(window);
  EXPECT_THROW(
      held.run(300ms,
               [&] { held.work(true, [] { throw std::runtime_error("the work failed"); }); }),
      std::runtime_error);
  EXPECT_FALSE(held.held());
}

// The hold's end handles the events already made only when it has something to show
// or input it kept; a hold that changes nothing leaves them to the event loop. Here an
// idle event made by the action stands for them, and a click on Abrir navegador made
// before the hold is kept by it.
TEST_F(HeldWindowFixture, HoldsEndHandlesEventsOnlyWhenItChangesSomething) {
  MainWindow window(interp);
  HeldWindow held(window);
  show_with_test_click(window, held);
  struct Case {
    const char* name;
    std::optional<ServerDisplay> asked;  // the display the work asks for
    bool click;
    std::chrono::milliseconds busy_after;
    const char* handled;  // by the hold's end
  };
  const Case cases[] = {
      {"nothing asked", std::nullopt, false, 10s, ""},
      {"the display the window shows", ServerDisplay::running, false, 10s, ""},
      {"another display", ServerDisplay::stopped, false, 10s, "idle"},
      {"input kept", std::nullopt, true, 10s, "idle kept"},
      {"the busy look", std::nullopt, false, 50ms, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.show(ServerDisplay::running);
    eval("update; set ::order {}");
    if (c.click) {
      for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
        eval(std::string("event generate .c.actions.browser ") + event + " -when tail");
      }
    }
    held.run(c.busy_after, [&] {
      // On the worker, the window handles the click meanwhile.
      held.work(true, [] { std::this_thread::sleep_for(200ms); });
      if (c.asked) held.show(*c.asked);
      eval("after idle {lappend ::order idle}");
    });
    EXPECT_EQ(eval("set ::order"), c.handled);
    EXPECT_EQ(eval("tk busy status ."), "0");
    eval("update");
    EXPECT_EQ(eval("lsort [set ::order]"), c.click ? "idle kept" : "idle");
  }
}

// A click made while the window's thread was busy (a slow launch on Windows) waits in
// the system's queue. A box's own loop would act on it with the hold lifted, while the
// box is up; it is judged as held before the box shows, and kept for after the hold,
// even though the hold changes nothing.
TEST_F(HeldWindowFixture, ClickMadeBeforeABoxIsJudgedHeld) {
  MainWindow window(interp);
  HeldWindow held(window);
  show_with_test_click(window, held);
  eval("proc tk_messageBox {args} {update; set ::during_box $::order; return ok}");
  window.show(ServerDisplay::running);
  eval("update; set ::order {}; set ::during_box none");
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
    eval(std::string("event generate .c.actions.browser ") + event + " -when tail");
  }
  held.run(10s, [&] { held.box("info", "ok", "O sistema ja parece estar rodando nessa porta."); });
  EXPECT_EQ(eval("set ::during_box"), "");
  EXPECT_EQ(eval("set ::order"), "kept");
}

// While work holds the window on its worker, the window's thread handles each event
// within a short wait: events made during the hold (here a file event every 0.2 s) are
// handled in milliseconds, not a quarter of a second later.
TEST_F(HeldWindowFixture, EventMadeDuringAHoldIsHandledAtOnce) {
  MainWindow window(interp);
  window.prepare("noop");
  window.build("http://localhost:5000", {"noop", "noop", "noop", "noop"});
  HeldWindow held(window);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Seen {
    int fd;
    std::vector<std::chrono::steady_clock::duration> waits;
  } seen{fds[0], {}};
  // Each event carries the moment it was made.
  Tcl_CreateFileHandler(
      fds[0], TCL_READABLE,
      [](ClientData data, int) {
        auto& s = *static_cast<Seen*>(data);
        std::chrono::steady_clock::rep made = 0;
        if (read(s.fd, &made, sizeof made) != sizeof made) return;
        s.waits.push_back(std::chrono::steady_clock::now().time_since_epoch() -
                          std::chrono::steady_clock::duration(made));
      },
      &seen);
  constexpr int kEvents = 15;
  held.run(10s, [&] {
    held.work(true, [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 1; i <= kEvents; ++i) {
        std::this_thread::sleep_until(start + i * 200ms);
        const auto made = std::chrono::steady_clock::now().time_since_epoch().count();
        if (write(fds[1], &made, sizeof made) != sizeof made) return;
      }
      std::this_thread::sleep_for(300ms);
    });
  });
  Tcl_DeleteFileHandler(fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(seen.waits.size(), static_cast<size_t>(kEvents));
  // The mean: a busy machine delays a few events, a slow pace all of them.
  std::chrono::steady_clock::duration total{0};
  for (const auto wait : seen.waits) total += wait;
  const auto mean = std::chrono::duration_cast<std::chrono::milliseconds>(total / kEvents);
  EXPECT_LT(mean, 60ms) << mean.count() << " ms on average";
}

// The launcher on a project with the stand-in server.
class HeldLauncherTest : public StandInProjectTest {
 protected:
  void SetUp() override {
    StandInProjectTest::SetUp();
    // When the launcher asks for the busy window, by the clock of Tcl.
    eval(
        "set ::busy_at {}\n"
        "rename tk real_tk\n"
        "proc tk {args} {\n"
        "  if {[lrange $args 0 1] eq {busy hold}} {lappend ::busy_at [clock milliseconds]}\n"
        "  real_tk {*}$args\n"
        "}");
  }
  int pid_lines() const {
    int count = 0;
    for (const auto& line : split_lines(log())) count += line.rfind("pid ", 0) == 0;
    return count;
  }
  // Starts a server that ignores the request to end: Parar then holds the window for
  // its 5 s grace.
  void start_stubborn_server() {
    configure("MODE=never\nIGNORE_TERM=1\n");
    make_app();
    app->start_server();
    ASSERT_TRUE(pump_until([&] { return log().find("fds") != std::string::npos; }, 20s));
    ASSERT_EQ(status(), "Status: rodando");
  }
  // Milliseconds from the Tcl clock value `since` to the first busy window.
  long busy_after(const std::string& since) {
    const std::string at = eval("lindex $::busy_at 0");
    if (at.empty()) return -1;
    return std::stol(at) - std::stol(since);
  }
};

// An action's busy look comes after 0.3 s and a periodic check's after 2 s, each hold
// after its own delay: also an action's hold given back after a box that was up while
// a check ran (the close question answered 3.5 s late). The upper bounds leave room for
// a loaded machine, not for a delay of the other kind.
TEST_F(HeldLauncherTest, BusyLookComesAfterEachHoldsOwnDelay) {
  struct Case {
    const char* name;
    const char* script;  // sets ::from, the moment the delay counts from
    long at_least, below;
  };
  const Case cases[] = {
      {"Parar", "set ::from [clock milliseconds]; vaskel_stop_server", 300, 1000},
      {"held as a check", "set ::from [clock milliseconds]; test_stop_as_check", 2000, 2700},
      {"Parar after the close question answered late",
       "proc tk_messageBox {args} {\n"
       "  after 3500 {set ::go 1}; vwait ::go\n"
       "  set ::from [clock milliseconds]; return yes\n"
       "}\n"
       "vaskel_on_close",
       300, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_stubborn_server();
    Tcl_CreateObjCommand(
        interp, "test_stop_as_check",
        [](ClientData data, Tcl_Interp*, int, Tcl_Obj* const*) {
          static_cast<LauncherApp*>(data)->run_from_window(&LauncherApp::stop_server,
                                                           "Verificar status");
          return TCL_OK;
        },
        app.get(), nullptr);
    eval("set ::busy_at {}");
    eval(c.script);
    const long after = busy_after(eval("set ::from"));
    EXPECT_GE(after, c.at_least);
    EXPECT_LT(after, c.below);
    EXPECT_EQ(eval("llength $::busy_at"), "1");
    app.reset();
    if (Tk_GetNumMainWindows() == 0) return;  // the close took the window
    eval("destroy .c");
    fs::remove_all(project.path() / "logs");
  }
}

// A status check that finds what the window shows asks nothing of the display server:
// it handles no events itself (Tk's update would make a round trip to the X server)
// and shows no busy look. One that changes the display handles them once, at its end.
// Here with nothing on the port, another program on it, and the launcher's own server.
TEST_F(HeldLauncherTest, CheckThatChangesNothingHandlesNoEvents) {
  configure();
  make_app();
  eval(
      "rename update real_update\n"
      "proc update {args} {lappend ::updates $args; real_update {*}$args}");
  const auto updates_in_checks = [&](int checks) {
    eval("set ::updates {}; set ::busy_at {}");
    for (int i = 0; i < checks; ++i) {
      app->run_from_window(&LauncherApp::refresh_status, "Verificar status");
    }
    EXPECT_EQ(eval("llength $::busy_at"), "0");
    return eval("llength $::updates");
  };
  ASSERT_EQ(status(), "Status: parado");
  EXPECT_EQ(updates_in_checks(3), "0");
  {
    Listener other(port);
    EXPECT_EQ(updates_in_checks(1), "1");
    EXPECT_EQ(status(), "Status: porta em uso por outro processo");
    EXPECT_EQ(updates_in_checks(3), "0");
  }
  EXPECT_EQ(updates_in_checks(1), "1");
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening"));
  ASSERT_EQ(status(), "Status: rodando");
  EXPECT_EQ(updates_in_checks(3), "0");
}

// A click a hold took acts when that hold ends, after its boxes are answered: a check
// that runs while the box is up does not act on it. Here Iniciar sistema fails with a
// box, clicked again during it.
TEST_F(HeldLauncherTest, ClickKeptDuringAnActionWaitsForItsBox) {
  configure();
  make_app();
  eval(
      "set ::up 0; set ::most 0\n"
      "proc tk_messageBox {args} {\n"
      "  lappend ::boxes [dict get $args -message]\n"
      "  incr ::up; set ::most [expr {max($::most, $::up)}]\n"
      "  after 1800 {set ::go 1}; vwait ::go\n"  // a periodic check runs meanwhile
      "  incr ::up -1; return ok\n"
      "}");
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved ? saved : "";
  setenv("PATH", tools.path().c_str(), 1);  // no python3: the start fails
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
    eval(std::string("event generate .c.actions.start ") + event + " -when tail");
  }
  eval("vaskel_start_server");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(eval("set ::most"), "1");
  EXPECT_EQ(eval("llength $::boxes"), "2");
  EXPECT_EQ(eval("lindex $::boxes 1"),
            "Nao foi possivel iniciar o sistema:\npython3: No such file or directory");
}

// A check that falls due during a hold waits for its turn, and the checks go on: after
// Parar's 5 s there is one pending, and the status follows the port again.
TEST_F(HeldLauncherTest, CheckFallingDueDuringAHoldIsArmedAgain) {
  start_stubborn_server();
  eval("vaskel_stop_server");
  ASSERT_EQ(status(), "Status: parado");
  EXPECT_EQ(eval("llength [after info]"), "1");
  Listener other(port);
  EXPECT_TRUE(
      pump_until([&] { return status() == "Status: porta em uso por outro processo"; }, 2500ms));
}

// Input that reaches the window after the busy look came, during Parar's 5 s: a click
// is dropped (Iniciar sistema, enabled again after the hold, starts nothing), the close
// request is carried out after the hold.
TEST_F(HeldLauncherTest, InputAfterTheBusyLook) {
  struct Case {
    const char* command;
    bool window_stays;
  };
  for (const Case c : {Case{"vaskel_start_server", true}, Case{"vaskel_on_close", false}}) {
    SCOPED_TRACE(c.command);
    start_stubborn_server();
    eval("set ::busy_at {}");
    // A file event, which the held window handles, a second into the hold.
    eval(std::string("set ::late [open {|sleep 1} r]\n"
                     "fileevent $::late readable {close $::late; set ::busy_then "
                     "[llength $::busy_at]; ") +
         c.command + "}");
    eval("vaskel_stop_server");
    EXPECT_EQ(eval("set ::busy_then"), "1");
    EXPECT_EQ(Tk_GetNumMainWindows(), c.window_stays ? 1 : 0);
    if (!c.window_stays) return;
    EXPECT_EQ(status(), "Status: parado");
    pump(500);
    EXPECT_EQ(pid_lines(), 1);
    app.reset();
    eval("destroy .c");
    fs::remove_all(project.path() / "logs");
  }
}

// Input kept for after the hold does nothing once the window is gone: the close
// request kept first, a click on Abrir navegador after it. The check's display keeps
// Abrir navegador enabled, and differs from the window's: the hold's end handles the
// input.
TEST_F(HeldLauncherTest, KeptInputDoesNothingOnceTheWindowIsGone) {
  Listener other(port);
  configure();
  make_app();
  ASSERT_EQ(state("browser"), "normal");
  eval("bind . <<TestClose>> vaskel_on_close; event generate . <<TestClose>> -when tail");
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
    eval(std::string("event generate .c.actions.browser ") + event + " -when tail");
  }
  app->run_from_window(&LauncherApp::set_running_status, "Abrir navegador");
  EXPECT_EQ(Tk_GetNumMainWindows(), 0);
  pump(1000);
  EXPECT_TRUE(opened_urls().empty());
}

// While a box is up the hold is lifted: the checks go on and follow the port, and a
// click acts at once. Here Iniciar sistema without run_prod.py; while its box is up
// another program takes the port and Abrir navegador is clicked.
TEST_F(HeldLauncherTest, BoxLiftsTheHold) {
  configure();
  fs::remove(project.path() / "run_prod.py");
  make_app();
  eval("set ::port " + std::to_string(port));
  eval(
      "proc tk_messageBox {args} {\n"
      "  set ::other [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 $::port]\n"
      "  after 3300 {set ::go 1}; vwait ::go\n"
      "  set ::status_in_box [.c.status cget -text]\n"
      "  .c.actions.browser invoke\n"
      "  after 1500 {set ::go 1}; vwait ::go\n"
      "  set ::box_end [clock milliseconds]\n"
      "  return ok\n"
      "}");
  eval("vaskel_start_server");
  eval("close $::other");
  EXPECT_EQ(eval("set ::status_in_box"), "Status: porta em uso por outro processo");
  ASSERT_EQ(opened_urls().size(), 1u);
  const double opened_at = std::stod(read_file(tools.path() / "urls.times"));
  EXPECT_LT(opened_at * 1000, std::stod(eval("set ::box_end")));
}

}  // namespace
