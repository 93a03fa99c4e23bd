#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "probes/port_probe.h"
#include "probes/server_match.h"
#include "probes/text.h"
#include "tk_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServerControlTest : public StandInProjectTest {
 protected:
  // Alive and not a zombie: an orphaned worker that has ended may wait to be reaped.
  static bool running(long pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return pid > 0 && close != std::string::npos && close + 2 < stat.size() &&
           stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  }
};

TEST_F(ServerControlTest, StartWithoutScriptOnlyReports) {
  configure();
  fs::remove(project.path() / "run_prod.py");
  make_app();
  app->start_server();
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].icon, "error");
  EXPECT_EQ(boxes()[0].title, "Vaskel");
  EXPECT_EQ(boxes()[0].message,
            "Nao encontrei o arquivo run_prod.py em:\n" + project.path().string());
  EXPECT_FALSE(fs::exists(project.path() / "logs"));
  EXPECT_EQ(status(), "Status: parado");
}

TEST_F(ServerControlTest, StartWhilePortAnswersOpensTheBrowserOnly) {
  Listener someone_else;
  port = someone_else.port();
  configure();
  make_app();
  app->start_server();
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].icon, "info");
  EXPECT_EQ(boxes()[0].message, "O sistema ja parece estar rodando nessa porta.");
  EXPECT_TRUE(pump_until([&] { return !opened_urls().empty(); }, 3s));
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"http://localhost:" + std::to_string(port)});
  EXPECT_FALSE(fs::exists(project.path() / "logs"));
}

TEST_F(ServerControlTest, StartWithoutInterpreterReportsTheSystemError) {
  configure();
  make_app();
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved ? saved : "";
  setenv("PATH", tools.path().c_str(), 1);  // no python3 anywhere
  app->start_server();
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].icon, "error");
  EXPECT_EQ(boxes()[0].message,
            "Nao foi possivel iniciar o sistema:\npython3: No such file or directory");
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_FALSE(log_is_open());
  EXPECT_EQ(status(), "Status: parado");
}

TEST_F(ServerControlTest, LaunchErrorsNameTheFailingFile) {
  const fs::path bin = project.path() / "venv" / "bin";
  const fs::path logs = project.path() / "logs";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path failing;
    std::string reason;
  };
  const Case cases[] = {
      {"logs is a file", [&] { write_file(logs, ""); }, logs, "File exists"},
      {"server.log is a folder", [&] { fs::create_directories(log_path()); }, log_path(),
       "Is a directory"},
      {"interpreter is no program",
       [&] {
         write_file(bin / "python3", "not a program\n");
         fs::permissions(bin / "python3", fs::perms::owner_all);
       },
       bin / "python3", "Exec format error"},
      {"interpreter may not be run", [&] { write_file(bin / "python3", ""); }, bin / "python3",
       "Permission denied"},
      // The script that cannot be looked at is not said to be missing. Last: it stays.
      {"run_prod.py cannot be looked at",
       [&] {
         fs::remove(project.path() / "run_prod.py");
         fs::create_symlink("run_prod.py", project.path() / "run_prod.py");
       },
       project.path() / "run_prod.py", "Too many levels of symbolic links"},
  };
  configure();
  make_app();
  for (const auto& c : cases) {
    eval("set ::boxes {}");
    fs::remove_all(logs);
    fs::remove_all(project.path() / "venv");
    c.make();
    app->start_server();
    ASSERT_EQ(boxes().size(), 1u) << c.name;
    EXPECT_EQ(boxes()[0].icon, "error");
    EXPECT_EQ(boxes()[0].message,
              "Nao foi possivel iniciar o sistema:\n" + c.failing.string() + ": " + c.reason)
        << c.name;
    EXPECT_FALSE(log_is_open()) << c.name;
    EXPECT_EQ(status(), "Status: parado") << c.name;
  }
}

TEST_F(ServerControlTest, ChildWritesToTheLogInTheProjectFolder) {
  configure();
  write_file(log_path(), "earlier run\n");
  make_app();
  app->start_server();
  EXPECT_EQ(status(), "Status: rodando");
  EXPECT_EQ(state("start") + state("stop") + state("browser"), "disablednormalnormal");
  EXPECT_EQ(eval("llength [after info]"), "1");  // the start's check is no second cycle
  ASSERT_TRUE(wait_for_log("listening"));
  const std::string text = log();
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find("argv ['" + (project.path() / "run_prod.py").string() + "']"),
            std::string::npos);
  EXPECT_NE(text.find("cwd " + project.path().string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("PYTHONIOENCODING utf-8\n"), std::string::npos);
  // Standard streams and the descriptor the listing itself opened; nothing of ours.
  EXPECT_NE(text.find("fds [0, 1, 2, 3]\n"), std::string::npos);
  EXPECT_TRUE(log_is_open());

  app->stop_server();
  app->start_server();  // a second run appends after the first
  ASSERT_TRUE(pump_until([&] { return split_lines(log()).size() > 14; }, 5s));
  EXPECT_EQ(text, log().substr(0, text.size()));
  EXPECT_EQ(eval("llength [after info]"), "1");
}

// Set where the launcher was started: the server's output is still UTF-8. The venv's
// interpreter is the real one, so that no wrapper script before it (pyenv's shims)
// tidies the environment on its way.
TEST_F(ServerControlTest, TheLaunchersOwnEncodingGivesWayToUtf8) {
  configure();
  FILE* python = popen("python3 -c 'import sys; print(sys.executable)'", "r");
  ASSERT_NE(python, nullptr);
  char executable[4096] = "";
  const bool read = std::fgets(executable, sizeof executable, python) != nullptr;
  pclose(python);
  ASSERT_TRUE(read);
  fs::create_directories(project.path() / "venv" / "bin");
  fs::create_symlink(trim(executable), project.path() / "venv" / "bin" / "python3");
  const char* saved = std::getenv("PYTHONIOENCODING");
  const std::string old_value = saved ? saved : "";
  setenv("PYTHONIOENCODING", "latin-1", 1);
  make_app();
  if (saved) {
    setenv("PYTHONIOENCODING", old_value.c_str(), 1);
  } else {
    unsetenv("PYTHONIOENCODING");
  }
  app->start_server();
  ASSERT_TRUE(wait_for_log("fds"));
  EXPECT_NE(log().find("PYTHONIOENCODING utf-8\n"), std::string::npos) << log();
}

TEST_F(ServerControlTest, BrowserOpensOnceWhenThePortAnswers) {
  configure("OPEN_DELAY=3\n");
  make_app();
  const auto start = Clock::now();
  app->start_server();
  ASSERT_TRUE(pump_until([&] { return !opened_urls().empty(); }, 8s));
  EXPECT_GT(Clock::now() - start, 2800ms);
  // Within the waiter's period of the port opening, give or take a loaded machine.
  const std::string listening = log().substr(log().find("listening"));
  const double opened_at = std::stod(read_file(tools.path() / "urls.times"));
  const double listening_at = std::stod(listening.substr(listening.find(" at ") + 4));
  EXPECT_LT(opened_at - listening_at, 0.8);
  pump(1000);
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"http://localhost:" + std::to_string(port)});
}

// 30 tries 0.3 s apart reach past 8.5 s; 20 would have given up before 6 s.
TEST_F(ServerControlTest, WaiterStillTriesSevenSecondsOn) {
  // The port is ours from the start, so that no one else takes it meanwhile; until it
  // listens, a connection is refused.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), size), 0);
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  const std::string url = "http://localhost:" + std::to_string(port);
  const auto answered = std::make_shared<std::atomic<bool>>(false);
  std::thread waiter(&ServerControl::open_when_ready, port, url, answered);
  std::this_thread::sleep_for(7s);
  EXPECT_FALSE(answered->load());
  listen(server, 8);
  waiter.join();
  close(server);
  EXPECT_TRUE(answered->load());
  EXPECT_TRUE(pump_until([&] { return !opened_urls().empty(); }, 3s));
  EXPECT_EQ(opened_urls(), std::vector<std::string>{url});
}

TEST_F(ServerControlTest, ServerThatNeverListensKeepsRunningDisplayAndNoBrowser) {
  configure("MODE=never\n");
  make_app();
  app->start_server();
  pump(10000);  // the waiter's 30 attempts are over by now
  EXPECT_TRUE(opened_urls().empty());
  EXPECT_EQ(status(), "Status: rodando");
}

TEST_F(ServerControlTest, ServerListeningAfterTheWaiterGaveUpGetsNoBrowser) {
  // The waiter's 30 attempts 0.3 s apart are over after about 9 s.
  configure("OPEN_DELAY=10.5\n");
  make_app();
  const auto start = Clock::now();
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening", 20s));
  EXPECT_GT(Clock::now() - start, 10s);
  // A waiter still polling would see the port within one period.
  pump(1500);
  EXPECT_TRUE(is_port_open(port));
  EXPECT_TRUE(opened_urls().empty());
  EXPECT_EQ(status(), "Status: rodando");
}

TEST_F(ServerControlTest, StopOfOwnChildIsQuickAndClosesEverything) {
  configure();
  make_app();
  const int descriptors = open_descriptor_count();
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening"));
  const long pid = logged_number("pid ");
  const auto start = Clock::now();
  app->stop_server();
  // Typically a few milliseconds (bench/run measures it); the bound leaves room for a
  // loaded machine but not for waiting in fixed steps.
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(is_port_open(port));
  EXPECT_FALSE(log_is_open());
  EXPECT_EQ(status(), "Status: parado");
  // The browser waiter may hold a probe's socket for a moment.
  EXPECT_TRUE(pump_until([&] { return open_descriptor_count() == descriptors; }, 3s))
      << open_descriptor_count() << " descriptors open, " << descriptors << " before the start";
}

TEST_F(ServerControlTest, ChildIgnoringTheRequestIsKilledAfterFiveSeconds) {
  configure("MODE=never\nIGNORE_TERM=1\n");
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("fds"));
  const long pid = logged_number("pid ");
  const auto start = Clock::now();
  app->stop_server();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6500ms);
  EXPECT_FALSE(alive(pid));  // reaped, not left a zombie
  EXPECT_EQ(status(), "Status: parado");
}

TEST_F(ServerControlTest, StopEndsTheWorkerThatHoldsThePort) {
  configure("MODE=worker\n");
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening"));
  const long worker = logged_number("worker ");
  const auto start = Clock::now();
  app->stop_server();
  // Both went at the request; the worker's unreaped remains are no reason to wait.
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_TRUE(pump_until([&] { return !alive(worker) || !is_port_open(port); }, 1s));
  EXPECT_FALSE(is_port_open(port));
}

TEST_F(ServerControlTest, StopEndsAWorkerThatIgnoresTheRequestWithinTheGrace) {
  configure("MODE=worker\nWORKER_IGNORES_TERM=1\n");
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening"));
  const long pid = logged_number("pid ");
  const long worker = logged_number("worker ");
  const auto start = Clock::now();
  app->stop_server();
  const auto took = Clock::now() - start;
  EXPECT_FALSE(is_port_open(port));
  EXPECT_FALSE(running(worker));
  EXPECT_FALSE(alive(pid));
  EXPECT_GE(took, 4500ms);  // the child went at once; the worker had its 5 s
  EXPECT_LT(took, 6500ms);
  EXPECT_EQ(status(), "Status: parado");
}

// A worker in a session of its own gets none of the signals sent to the child's group;
// the launcher finds it through its parent link.
TEST_F(ServerControlTest, StopEndsAWorkerInASessionOfItsOwn) {
  struct Case {
    const char* settings;
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"MODE=worker\nWORKER_SESSION=1\n", 0ms, 2500ms},
      {"MODE=worker\nWORKER_SESSION=1\nWORKER_IGNORES_TERM=1\n", 4500ms, 6500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    configure(c.settings);
    make_app();
    app->start_server();
    ASSERT_TRUE(wait_for_log("listening"));
    const long worker = logged_number("worker ");
    ASSERT_NE(getsid(static_cast<pid_t>(worker)),
              getsid(static_cast<pid_t>(logged_number("pid "))));
    const auto start = Clock::now();
    app->stop_server();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_FALSE(running(worker));
    EXPECT_FALSE(is_port_open(port));
    EXPECT_EQ(status(), "Status: parado");
    app.reset();
    eval("destroy .c");
    fs::remove_all(project.path() / "logs");
  }
}

TEST_F(ServerControlTest, ChildEndingOnItsOwnIsDroppedAtTheNextCheck) {
  configure("MODE=exit\n");
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("fds"));
  // Until the child has ended, without running the event loop, whose periodic check
  // would otherwise drop it first.
  const long pid = logged_number("pid ");
  ASSERT_TRUE(poll_until([&] { return !running(pid); }, std::chrono::steady_clock::now() + 5s));
  Listener someone_else(port);
  app->refresh_status();
  EXPECT_EQ(status(), "Status: parado");  // that check looked for no listener
  EXPECT_FALSE(log_is_open());
  app->refresh_status();
  EXPECT_EQ(status(), "Status: porta em uso por outro processo");
}

// The periodic cycle, not a direct check, finds the end: that is where the box must
// not disturb the one pending check. The box tells of a server that never came up: one
// that ended early before its port ever answered, whatever its code; not one that
// answered and was then ended from outside or by another launcher's Parar.
TEST_F(ServerControlTest, ServerEndingSoonAfterItsStartSaysSoOnce) {
  const auto from_outside = [](long pid) { kill(static_cast<pid_t>(pid), SIGTERM); };
  // What a second launcher's Parar does to a server of the project it did not start.
  const auto by_another_launcher = [this](long) {
    terminate_process_trees(get_project_server_pids(path_text(project.path())), Clock::now() + 5s);
  };
  struct Case {
    // A stand-in interpreter's script, for a server that ends by itself (Python's own
    // start can outlast the early-exit window on a busy machine: 4 to 13 s at a load of
    // 22); or none, for the stand-in server.
    const char* interpreter;
    std::function<void(long)> end;  // after the launcher saw the port answer; or none
    std::string box;                // after "O sistema parou logo apos iniciar "; or none
  };
  const std::string port_text = std::to_string(port);
  const Case cases[] = {
      {"echo fds; exit 3", nullptr, "(codigo 3)"},
      {"echo fds; kill -9 $$", nullptr, "(codigo 137)"},  // as shells show a kill
      {"echo fds; exit 0", nullptr, "(codigo 0) sem nunca atender na porta " + port_text},
      {"echo fds; sleep 11; exit 3", nullptr, ""},
      {nullptr, from_outside, ""},
      {nullptr, by_another_launcher, ""},
  };
  record_run_at_boxes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interpreter ? c.interpreter : c.end ? "stand-in server, ended" : "");
    configure();
    fs::remove(tools.path() / "python3");
    if (c.interpreter) write_script(tools.path() / "python3", std::string(c.interpreter) + "\n");
    make_app();
    eval("set ::boxes {}; set ::status_at_box {}; set ::run_at_box {}");
    eval(
        "rename tk_messageBox record_box\n"
        "proc tk_messageBox {args} {\n"
        "  lappend ::status_at_box [.c.status cget -text] [.c.actions.start cget -state]\n"
        "  record_box {*}$args\n"
        "}");
    fs::remove(tools.path() / "urls");
    app->start_server();
    ASSERT_TRUE(wait_for_log("fds", 15s));
    if (c.end) {
      ASSERT_TRUE(pump_until([&] { return !opened_urls().empty(); }, 15s));
      c.end(logged_number("pid "));
    }
    EXPECT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 20s));
    pump(1700);  // one more periodic check
    if (!c.box.empty()) {
      ASSERT_EQ(boxes().size(), 1u);
      EXPECT_EQ(boxes()[0].icon, "error");
      EXPECT_EQ(boxes()[0].title, "Vaskel");
      EXPECT_EQ(boxes()[0].message, "O sistema parou logo apos iniciar " + c.box +
                                        ". Veja o log em:\n" + log_path().string());
      EXPECT_EQ(eval("set ::status_at_box"), "{Status: parado} normal");
      // The ended run is let go before the box waits for the user: the log and the
      // ended server's handle are not held while it is up.
      EXPECT_EQ(eval("set ::run_at_box"), "{0 0}");
    } else {
      EXPECT_TRUE(boxes().empty());
    }
    EXPECT_FALSE(log_is_open());
    EXPECT_EQ(eval("llength [after info]"), "1");
    EXPECT_EQ(eval("lindex [after info [after info]] 0"), "vaskel_status_cycle");
    app.reset();
    eval("destroy .c; rename tk_messageBox {}; rename record_box tk_messageBox");
    fs::remove_all(project.path() / "logs");
  }
}

TEST_F(ServerControlTest, CloseAndStopFirst) {
  configure();
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening"));
  const long pid = logged_number("pid ");
  answer_boxes_with("yes");
  app->on_close();
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].icon, "question");
  EXPECT_EQ(boxes()[0].type, "yesno");
  EXPECT_EQ(boxes()[0].message, "Deseja parar o sistema antes de fechar?");
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(is_port_open(port));
  EXPECT_EQ(Tk_GetNumMainWindows(), 0);
}

// A server of the project started by hand is the launcher's to stop only while it runs:
// once it has ended, closing the window asks nothing (a yes would run Parar on a PID
// that may be another program's by then).
TEST_F(ServerControlTest, CloseAfterAServerStartedByHandEndedAsksNothing) {
  configure();
  const long pid = start_by_hand();
  ASSERT_GT(pid, 0);
  make_app();
  ASSERT_EQ(status(), "Status: rodando");
  kill(static_cast<pid_t>(pid), SIGTERM);
  waitpid(static_cast<pid_t>(pid), nullptr, 0);
  EXPECT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 2500ms));
  answer_boxes_with("yes");
  eval("vaskel_on_close");
  EXPECT_TRUE(boxes().empty()) << boxes()[0].message;
  EXPECT_EQ(Tk_GetNumMainWindows(), 0);
}

TEST_F(ServerControlTest, CloseWithoutStoppingLeavesTheServerLogging) {
  configure();
  make_app();
  app->start_server();
  ASSERT_TRUE(wait_for_log("listening"));
  const long pid = logged_number("pid ");
  answer_boxes_with("no");
  app->on_close();
  app.reset();
  EXPECT_EQ(Tk_GetNumMainWindows(), 0);
  EXPECT_TRUE(alive(pid));
  const size_t before = log().size();
  EXPECT_TRUE(is_port_open(port));  // the stand-in logs each connection
  EXPECT_TRUE(pump_until([&] { return log().size() > before; }, 2s));
}

}  // namespace
