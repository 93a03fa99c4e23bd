#include "launcher/launcher_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "probes/port_probe.h"
#include "tk_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Another program holding `port`: a Python process listening on 127.0.0.1.
class OtherProgram {
 public:
  explicit OtherProgram(int port) {
    const std::string code = "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', " +
                             std::to_string(port) + "))\ns.listen()\ntime.sleep(120)\n";
    const char* argv[] = {"python3", "-c", code.c_str(), nullptr};
    posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ);
    if (!poll_until([&] { return is_port_open(port); }, std::chrono::steady_clock::now() + 30s)) {
      ADD_FAILURE() << "the other program does not listen on " << port;
    }
  }
  ~OtherProgram() { end(); }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class LauncherAppTest : public TkTest {
 protected:
  int configure_free_port() {
    const int port = free_port();
    write_file(project.path() / "config.env", "FLASK_PORT=" + std::to_string(port) + "\n");
    return port;
  }
};

TEST_F(LauncherAppTest, PortFromSettingsWithoutLeadingZeros) {
  write_file(project.path() / "config.env", "FLASK_PORT = 0008080\n");
  make_app();
  EXPECT_EQ(eval(".c.url cget -text"), "http://localhost:8080");
  EXPECT_EQ(app->port(), 8080);
}

// The box names the file and what a port may be, and shows the value between quotes,
// so that an empty one shows too.
std::string invalid_port_text(const fs::path& config, const std::string& shown) {
  return "Valor invalido de FLASK_PORT em config.env:\n" + config.string() + "\nFLASK_PORT=\"" +
         shown + "\"\nA porta deve ser um numero inteiro de 1 a 65535.";
}

TEST_F(LauncherAppTest, InvalidPortShowsTheValueAndProbesNothing) {
  for (const std::string value :
       {"", "+5000", "50 00", "5000 # dev", "0", "65536", "70000", "abc", "5000.0"}) {
    eval("set ::boxes {}");
    write_file(project.path() / "config.env", "FLASK_PORT=" + value + "\n");
    EXPECT_THROW(make_app(), std::invalid_argument) << value;
    ASSERT_EQ(boxes().size(), 1u) << value;
    EXPECT_EQ(boxes()[0].icon, "error");
    EXPECT_EQ(boxes()[0].title, "Vaskel");
    EXPECT_EQ(boxes()[0].message, invalid_port_text(project.path() / "config.env", value));
  }
  EXPECT_EQ(eval("after info"), "");
}

// The box shows at most the value's first 80 characters, so that it stays on the screen.
TEST_F(LauncherAppTest, LongInvalidPortIsShownCut) {
  const std::string eighty(80, '9');
  const std::pair<std::string, std::string> cases[] = {
      {eighty, eighty},
      {eighty + "1", eighty + "..."},
      {std::string(4000, '7'), std::string(80, '7') + "..."},
      // Characters, not bytes: a cut inside a character would leave broken text.
      {"5000 " + std::string(60, 'x') + "\xC3\xA7\xC3\xA3o \xF0\x9F\x9A\x80 " +
           std::string(30, 'y'),
       "5000 " + std::string(60, 'x') + "\xC3\xA7\xC3\xA3o \xF0\x9F\x9A\x80 " +
           std::string(9, 'y') + "..."},
  };
  for (const auto& [value, shown] : cases) {
    eval("set ::boxes {}");
    write_file(project.path() / "config.env", "FLASK_PORT=" + value + "\n");
    EXPECT_THROW(make_app(), std::invalid_argument) << value;
    ASSERT_EQ(boxes().size(), 1u) << value;
    EXPECT_EQ(boxes()[0].message, invalid_port_text(project.path() / "config.env", shown));
  }
}

// Nothing here may wait: a FIFO opened for reading would hold the window until a
// writer came.
TEST_F(LauncherAppTest, UnreadableSettingsFileShowsItsPathAndTheReason) {
  const fs::path config = project.path() / "config.env";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { fs::create_directory(config); }, "Is a directory"},
      {[&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); }, "Not a regular file"},
  };
  for (const auto& [make, reason] : cases) {
    eval("set ::boxes {}");
    fs::remove(config);
    make();
    EXPECT_THROW(make_app(), std::invalid_argument) << reason;
    ASSERT_EQ(boxes().size(), 1u) << reason;
    EXPECT_EQ(boxes()[0].icon, "error");
    EXPECT_EQ(boxes()[0].title, "Vaskel");
    EXPECT_EQ(boxes()[0].message,
              "Nao foi possivel ler config.env:\n" + config.string() + "\n" + reason);
  }
  EXPECT_EQ(eval("after info"), "");
}

TEST_F(LauncherAppTest, StatusFollowsTheListener) {
  const int port = configure_free_port();
  make_app();
  EXPECT_EQ(status(), "Status: parado");
  EXPECT_EQ(state("start") + state("stop") + state("browser"), "normaldisableddisabled");

  // Another program takes the port, and the periodic check sees it, then lets it go.
  OtherProgram other(port);
  ASSERT_TRUE(is_port_open(port));
  EXPECT_TRUE(
      pump_until([&] { return status() == "Status: porta em uso por outro processo"; }, 2500ms));
  EXPECT_EQ(state("start") + state("stop") + state("browser"), "disableddisablednormal");
  other.end();
  EXPECT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 2500ms));
  EXPECT_EQ(state("start") + state("stop") + state("browser"), "normaldisableddisabled");

  // A listener on another port is not ours to show.
  Listener elsewhere;
  app->refresh_status();
  EXPECT_EQ(status(), "Status: parado");
}

TEST_F(LauncherAppTest, PeriodicCheckEveryOneAndAHalfSecondsWithOnePending) {
  const int port = configure_free_port();
  const auto start = std::chrono::steady_clock::now();
  make_app();
  EXPECT_EQ(status(), "Status: parado");  // the check inside the constructor
  EXPECT_EQ(eval("llength [after info]"), "1");
  std::optional<Listener> other(port);
  EXPECT_TRUE(
      pump_until([&] { return status() == "Status: porta em uso por outro processo"; }, 2500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  // A check has just shown the listener. The period runs from the end of a check, so
  // the next one sees it gone about 1.5 s later: a period of 1 s would show here.
  const auto seen = std::chrono::steady_clock::now();
  other.reset();
  EXPECT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 2500ms));
  const auto gap = std::chrono::steady_clock::now() - seen;
  EXPECT_GT(gap, 1300ms);
  EXPECT_LT(gap, 2500ms);
  // A longer period shows in every gap, a loaded machine only now and then: one of a
  // few gaps must come close to 1.5 s.
  auto shortest = gap;
  for (int i = 0; i < 4 && shortest >= 1800ms; ++i) {
    const bool listens = other.has_value();
    const auto changed = std::chrono::steady_clock::now();
    if (listens) {
      other.reset();
    } else {
      other.emplace(port);
    }
    ASSERT_TRUE(pump_until(
        [&] {
          return status() ==
                 (listens ? "Status: parado" : "Status: porta em uso por outro processo");
        },
        2500ms));
    shortest = std::min(shortest, std::chrono::steady_clock::now() - changed);
  }
  EXPECT_LT(shortest, 1800ms);
  other.reset();
  ASSERT_TRUE(pump_until([&] { return status() == "Status: parado"; }, 2500ms));
  for (int i = 0; i < 20; ++i) app->refresh_status();
  app->stop_server();
  app->start_server();  // no run_prod.py: only a message
  EXPECT_EQ(eval("llength [after info]"), "1");
  EXPECT_EQ(eval("lindex [after info [after info]] 0"), "vaskel_status_cycle");
}

// The last resort where Tcl calls into the launcher: whatever escapes an action is
// shown, titled as the window, and the window and its checks go on.
TEST_F(LauncherAppTest, FailureEscapingAnActionIsShownAndTheWindowGoesOn) {
  configure_free_port();
  make_app();
  app->run_guarded([] { throw std::runtime_error("Resource temporarily unavailable"); }, "Parar");
  app->run_guarded([] { throw 42; }, "Fechar");
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Vaskel");
  EXPECT_EQ(shown[0].icon, "error");
  EXPECT_EQ(shown[0].message, "Falha inesperada em Parar:\nResource temporarily unavailable");
  EXPECT_EQ(shown[1].message, "Falha inesperada em Fechar:\nerro desconhecido");
  EXPECT_EQ(eval("winfo exists ."), "1");
  EXPECT_EQ(eval("lindex [after info [after info]] 0"), "vaskel_status_cycle");
}

TEST_F(LauncherAppTest, FolderWithTclSpecialCharactersIsShownLiterally) {
  const fs::path odd = project.path() / "[exit] {x} $y \"q\" ; ção";
  fs::create_directories(odd);
  write_file(odd / "config.env", "FLASK_PORT=5124\n");
  app = std::make_unique<LauncherApp>(interp, project_paths(odd));
  EXPECT_EQ(eval(".c.url cget -text"), "http://localhost:5124");
  EXPECT_EQ(status(), "Status: parado");
  app->start_server();
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].message, "Nao encontrei o arquivo run_prod.py em:\n" + odd.string());
  EXPECT_EQ(boxes()[0].icon, "error");
  EXPECT_EQ(boxes()[0].title, "Vaskel");
}

TEST_F(LauncherAppTest, CloseRequestRunsOnClose) {
  Listener someone_else;
  write_file(project.path() / "config.env",
             "FLASK_PORT=" + std::to_string(someone_else.port()) + "\n");
  make_app();  // port taken by someone else: nothing to ask
  ASSERT_EQ(status(), "Status: porta em uso por outro processo");
  eval("wm protocol . WM_DELETE_WINDOW");
  eval("[wm protocol . WM_DELETE_WINDOW]");
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(Tk_GetNumMainWindows(), 0);
}

// A click that reaches the window while an action or check holds it meets each button
// as the window showed it then: on one shown disabled it never acts, though the hold
// enables it; on one shown enabled it acts after the hold, if the button is enabled
// still (a second click on Iniciar sistema starts nothing more). Here the clicks wait
// in the event queue until the hold handles them, after its action changed the display;
// a hold that changes nothing leaves them to the event loop, which meets the same states.
TEST_F(LauncherAppTest, ClickDuringAHoldMeetsTheButtonsTheWindowShowed) {
  using Display = void (LauncherApp::*)();
  struct Case {
    const char* name;
    Display before, during;
    const char* button;
    bool acts;
  };
  const Case cases[] = {
      {"shown disabled, then enabled", &LauncherApp::set_running_status,
       &LauncherApp::set_stopped_status, "start", false},
      {"shown enabled, then disabled", &LauncherApp::set_stopped_status,
       &LauncherApp::set_running_status, "start", false},
      {"shown and still enabled", &LauncherApp::set_stopped_status,
       &LauncherApp::set_stopped_status, "start", true},
      {"shown and still enabled", &LauncherApp::set_external_port_status,
       &LauncherApp::set_external_port_status, "browser", true},
  };
  configure_free_port();  // no run_prod.py: Iniciar sistema acting says so in a box
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.button);
    make_app();
    eval("set ::boxes {}");
    fs::remove(tools.path() / "urls");
    ((*app).*c.before)();
    eval("update");
    const std::string button = std::string(".c.actions.") + c.button;
    for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
      eval("event generate " + button + " " + event + " -when tail");
    }
    app->run_from_window(c.during, "Verificar status");
    if (std::string(c.button) == "browser") {
      EXPECT_EQ(pump_until([&] { return !opened_urls().empty(); }, c.acts ? 5s : 1s), c.acts);
    } else {
      EXPECT_EQ(pump_until([&] { return !boxes().empty(); }, c.acts ? 5s : 1s), c.acts);
      ASSERT_EQ(boxes().size(), c.acts ? 1u : 0u);
      if (c.acts) {
        EXPECT_EQ(boxes()[0].message.rfind("Nao encontrei o arquivo run_prod.py", 0), 0u);
      }
    }
    app.reset();
    eval("destroy .c");
  }
}

// What `command` prints, and its exit status.
std::pair<std::string, int> output_of(const std::string& command) {
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {"", -1};
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  return {text, pclose(out)};
}

// The kernel lists the listener, but the launcher, run as another user, may not see
// which process holds it (a system service's, Docker's proxy, /proc with hidepid).
TEST_F(LauncherAppTest, ListenerWhoseProcessCannotBeSeenKeepsThePortTaken) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the launcher as nobody beside a "
                    "listener of root's";
  // An X server without access control of its own, which nobody may use too.
  const std::string display = display_at_dpi(96);
  ASSERT_FALSE(display.empty());
  // A client of ours keeps it running between nobody's.
  eval("toplevel .keep -screen " + display);
  const std::string as_nobody =
      "setpriv --reuid=65534 --regid=65534 --clear-groups env DISPLAY=" + display + " ";
  if (output_of(as_nobody + "test -x " PRINT_STATUS).second != 0) {
    GTEST_SKIP() << "nobody cannot run " PRINT_STATUS " (a folder on the way is closed)";
  }
  fs::permissions(project.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  const std::string show = as_nobody + PRINT_STATUS " '" + project.path().string() + "'";
  Listener roots;
  write_file(project.path() / "config.env", "FLASK_PORT=" + std::to_string(roots.port()) + "\n");
  EXPECT_EQ(output_of(show), std::make_pair(std::string("Status: porta em uso por outro "
                                                        "processo|disabled|disabled|normal\n"),
                                            0));
  // The same launcher once the port is free.
  write_file(project.path() / "config.env", "FLASK_PORT=" + std::to_string(free_port()) + "\n");
  EXPECT_EQ(output_of(show),
            std::make_pair(std::string("Status: parado|normal|disabled|disabled\n"), 0));
}

}  // namespace
