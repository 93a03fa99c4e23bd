// The launcher where the machine fails it inside its own process: calls made to fail
// by the fault shim (tests/faults/fault_shim.c, preloaded by the test command), in a
// real Tk window with real child processes. What the launcher asks of the machine for
// its hold, its waiter and its checks may fail; the window and the server go on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <tk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "launcher/held_window.h"
#include "probes/text.h"
#include "tests/window_line.h"
#include "tk_fixture.h"

namespace {

using namespace std::chrono_literals;

long all_fault_hits() {
  using Hits = long (*)();
  const auto hits = reinterpret_cast<Hits>(dlsym(RTLD_DEFAULT, "fault_hits"));
  return hits != nullptr ? hits() : 0;
}

// The calls the rule matched since it was set.
long fault_calls() {
  using Calls = long (*)();
  const auto calls = reinterpret_cast<Calls>(dlsym(RTLD_DEFAULT, "fault_calls"));
  return calls != nullptr ? calls() : -1;
}

long hits_before_rule = 0;

// Sets the shim's rule; an empty one clears it. Allocates nothing once the rule is set.
void fault_set(const std::string& rule) {
  using Set = void (*)(const char*);
  const auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "fault_set"));
  ASSERT_NE(set, nullptr) << "the fault shim is not loaded (LD_PRELOAD)";
  if (!rule.empty()) hits_before_rule = all_fault_hits();
  set(rule.c_str());
}

// The failures the shim made since the last rule was set.
long fault_hits() { return all_fault_hits() - hits_before_rule; }

class LauncherFaultTest : public StandInProjectTest {
 protected:
  void SetUp() override {
    StandInProjectTest::SetUp();
    // For a box script: clears the rule.
    Tcl_CreateObjCommand(
        interp, "fault_clear",
        [](ClientData, Tcl_Interp*, int, Tcl_Obj* const*) {
          fault_set("");
          return TCL_OK;
        },
        nullptr, nullptr);
  }
  void TearDown() override {
    fault_set("");
    StandInProjectTest::TearDown();
  }
  std::string line() { return window_line(interp); }
};

// When the hold cannot have its worker, for whatever reason, the work runs on the
// window's thread: memory running out at the worker's making costs neither Parar
// nor Iniciar sistema (its probe of the port).
TEST_F(LauncherFaultTest, HoldWithoutItsWorkerStillActs) {
  configure("MODE=never\n");
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("fds"));
  const long pid = logged_number("pid ");
  // Tcl_Eval, not eval(): the test itself allocates nothing while the rule is set.
  fault_set("call=new errno=ENOMEM mode=once");
  Tcl_Eval(interp, "vaskel_stop_server");
  long hits = fault_hits();
  fault_set("");
  EXPECT_EQ(hits, 1);
  EXPECT_TRUE(boxes().empty()) << boxes()[0].message;
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(line(), "Status: parado|normal|disabled|disabled");

  fs::remove(log_path());
  fault_set("call=new errno=ENOMEM mode=once");
  Tcl_Eval(interp, "vaskel_start_server");
  hits = fault_hits();
  fault_set("");
  EXPECT_EQ(hits, 1);
  EXPECT_TRUE(boxes().empty()) << boxes()[0].message;
  EXPECT_EQ(line(), "Status: rodando|disabled|normal|normal");
  EXPECT_TRUE(wait_for_log("fds"));
}

// A status check that finds what the window shows starts no thread: with nothing on
// the port, another program on it, or the launcher's own server running. Parar, whose
// work waits, has its worker.
TEST_F(LauncherFaultTest, CheckThatChangesNothingStartsNoThread) {
  configure("MODE=never\n");
  make_app();
  const auto threads_in_checks = [&](int checks) {
    fault_set("call=pthread_create errno=EAGAIN mode=never");
    for (int i = 0; i < checks; ++i) {
      app->run_from_window(&LauncherApp::refresh_status, "Verificar status");
    }
    const long calls = fault_calls();
    fault_set("");
    return calls;
  };
  ASSERT_EQ(status(), "Status: parado");
  EXPECT_EQ(threads_in_checks(3), 0);
  {
    Listener other(port);
    app->refresh_status();
    ASSERT_EQ(status(), "Status: porta em uso por outro processo");
    EXPECT_EQ(threads_in_checks(3), 0);
  }
  app->start_server();
  ASSERT_TRUE(wait_for_log("fds"));
  ASSERT_EQ(status(), "Status: rodando");
  EXPECT_EQ(threads_in_checks(3), 0);
  fault_set("call=pthread_create errno=EAGAIN mode=never");
  app->run_from_window(&LauncherApp::stop_server, "Parar");
  EXPECT_EQ(fault_calls(), 1);
  fault_set("");
  EXPECT_EQ(status(), "Status: parado");
}

// However letting go of the window fails at the hold's end, the busy window goes: an
// allocation failing while the display the work asked for is shown, once or for as long
// as memory stays short. Otherwise it would take every click for good.
TEST_F(LauncherFaultTest, BusyWindowGoesWhenLettingGoFails) {
  eval("proc noop {args} {}");
  for (const char* mode : {"once", "always"}) {
    SCOPED_TRACE(mode);
    MainWindow window(interp);
    window.prepare("noop");
    window.build("http://localhost:5000", {"noop", "noop", "noop", "noop"});
    window.show(ServerDisplay::running);
    HeldWindow held(window);
    const std::string rule = std::string("call=new errno=ENOMEM mode=") + mode;
    std::string busy_in_hold;
    bool failed = false;
    try {
      held.run(100ms, [&] {
        held.work(true, [] { std::this_thread::sleep_for(400ms); });
        busy_in_hold = eval("tk busy status .");
        held.show(ServerDisplay::port_taken);  // a status text longer than a short string
        fault_set(rule);
      });
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    const long hits = fault_hits();
    fault_set("");
    EXPECT_TRUE(failed);
    EXPECT_GE(hits, 1);
    EXPECT_EQ(busy_in_hold, "1");
    EXPECT_EQ(eval("tk busy status ."), "0");
    EXPECT_FALSE(held.held());
    eval("destroy .c");
  }
}

// A server whose port answered came up: ended from outside soon after, it gets no box
// about a failed start, also when no browser waiter could be made to see it answer.
TEST_F(LauncherFaultTest, ServerThatAnsweredGetsNoEarlyExitBoxWithoutAWaiter) {
  configure();
  make_app();
  fault_set("call=pthread_create errno=EAGAIN");
  app->start_server();
  EXPECT_GE(fault_hits(), 1);
  fault_set("");
  ASSERT_TRUE(wait_for_log("listening"));
  pump(1700);                          // a periodic check while it answers
  EXPECT_TRUE(opened_urls().empty());  // no waiter
  kill(static_cast<pid_t>(logged_number("pid ")), SIGTERM);
  EXPECT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 5s));
  pump(1700);
  EXPECT_TRUE(boxes().empty()) << boxes()[0].message;
}

// A server that ended at once, whose exit code the system does not give. The server's
// interpreter is a stand-in that ends as it starts: Python's own start can outlast the
// early-exit window on a busy machine (4 to 13 s at a load of 22).
TEST_F(LauncherFaultTest, EarlyExitWithAnUnknownCodeSaysSo) {
  configure();
  write_script(tools.path() / "python3", "exit 3\n");
  make_app();
  record_run_at_boxes();
  fault_set("call=waitpid errno=ECHILD");
  app->start_server();
  EXPECT_TRUE(pump_until([&] { return !boxes().empty(); }, 20s));
  EXPECT_GE(fault_hits(), 1);
  fault_set("");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].message,
            "O sistema parou logo apos iniciar (codigo desconhecido). Veja o log em:\n" +
                log_path().string());
  EXPECT_EQ(status(), "Status: parado");
  // The ended run was let go before the box: the log and the server's handle.
  EXPECT_EQ(eval("set ::run_at_box"), "{0 0}");
}

// A failure inside the status check itself (memory running out in the listener lookup)
// reaches the failure box, and the checks go on after it. The check runs as its timer
// runs it.
TEST_F(LauncherFaultTest, CheckFailingIsShownAndTheChecksGoOn) {
  configure();
  make_app();
  std::optional<Listener> other(port);
  eval("after cancel [after info]");
  fault_set("call=new errno=ENOMEM mode=once");
  Tcl_Eval(interp, "vaskel_status_cycle");
  const long hits = fault_hits();
  fault_set("");
  EXPECT_EQ(hits, 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].message, "Falha inesperada em Verificar status:\nstd::bad_alloc");
  EXPECT_TRUE(
      pump_until([&] { return status() == "Status: porta em uso por outro processo"; }, 2500ms));
  other.reset();
  EXPECT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 2500ms));
  EXPECT_EQ(eval("llength [after info]"), "1");
  EXPECT_EQ(boxes().size(), 1u);
}

// One failure box at a time: a fault made again for each check while the box is up adds
// none. The box's script makes it (Tcl allocates nothing through the C++ runtime) and
// the next periodic check meets it.
TEST_F(LauncherFaultTest, FailureKeptOnShowsOneBox) {
  configure();
  make_app();
  Listener other(port);
  Tcl_CreateObjCommand(
      interp, "fault_once",
      [](ClientData, Tcl_Interp*, int, Tcl_Obj* const*) {
        fault_set("call=new errno=ENOMEM mode=once");
        return TCL_OK;
      },
      nullptr, nullptr);
  Tcl_CreateObjCommand(
      interp, "fault_met",
      [](ClientData, Tcl_Interp* i, int, Tcl_Obj* const*) {
        Tcl_SetObjResult(i, Tcl_NewBooleanObj(fault_hits() > 0));
        return TCL_OK;
      },
      nullptr, nullptr);
  eval(
      "proc tk_messageBox {args} {\n"
      "  lappend ::boxes [list x x x [dict get $args -message]]\n"
      "  foreach check {1 2} {\n"  // until a periodic check meets each
      "    fault_once; set tries 0\n"
      "    while {![fault_met] && [incr tries] < 200} {after 50 {set ::go 1}; vwait ::go}\n"
      "  }\n"
      "  fault_clear; set ::box_done 1; return ok\n"
      "}");
  const long before = all_fault_hits();
  const std::string limit = eval("after 30000 {set ::box_done 0}");
  fault_set("call=new errno=ENOMEM mode=once");
  Tcl_Eval(interp, "vwait ::box_done");
  fault_set("");
  eval("after cancel " + limit);
  EXPECT_EQ(eval("set ::box_done"), "1");
  EXPECT_EQ(all_fault_hits() - before, 3);
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_TRUE(
      pump_until([&] { return status() == "Status: porta em uso por outro processo"; }, 2500ms));
}

// Where a process can be kept from ending: a frozen cgroup (v1 freezer), in which a
// killed process waits until it is thawed.
class Freezer {
 public:
  Freezer() : dir_("/sys/fs/cgroup/freezer/vaskel-test-" + std::to_string(getpid())) {
    usable_ = mkdir(dir_.c_str(), 0755) == 0;
  }
  ~Freezer() {
    if (!usable_) return;
    write_file(dir_ + "/freezer.state", "THAWED");
    for (const auto& pid : split_lines(read_file(dir_ + "/cgroup.procs"))) {
      write_file("/sys/fs/cgroup/freezer/cgroup.procs", pid);
    }
    rmdir(dir_.c_str());
  }
  bool usable() const { return usable_; }
  void freeze(long pid) {
    write_file(dir_ + "/cgroup.procs", std::to_string(pid));
    write_file(dir_ + "/freezer.state", "FROZEN");
  }

 private:
  std::string dir_;
  bool usable_ = false;
};

// A server of the project started by other means that outlives Parar stays known as
// the project's: running, Parar enabled, without asking again who it is (here that
// question could no longer be answered).
TEST_F(LauncherFaultTest, ServerStartedByOtherMeansThatOutlivesPararStaysTheProjects) {
  Freezer freezer;
  if (!freezer.usable()) GTEST_SKIP() << "no cgroup v1 freezer to keep a process from ending";
  configure();
  const long pid = start_by_hand();
  ASSERT_GT(pid, 0);
  make_app();
  ASSERT_EQ(line(), "Status: rodando|disabled|normal|normal");
  freezer.freeze(pid);
  fault_set("call=read errno=EIO path=/proc/" + std::to_string(pid) + "/cmdline");
  eval("vaskel_stop_server");
  fault_set("");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(line(), "Status: rodando|disabled|normal|normal");
  pump(1700);
  EXPECT_EQ(line(), "Status: rodando|disabled|normal|normal");
  EXPECT_TRUE(boxes().empty());
}

}  // namespace
