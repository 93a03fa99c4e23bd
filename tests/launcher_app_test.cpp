#include "launcher/launcher_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tk.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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
    for (int i = 0; i < 500 && !is_port_open(port); ++i) std::this_thread::sleep_for(10ms);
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

TEST_F(LauncherAppTest, WindowTextsFontsAndSize) {
  make_app();
  EXPECT_EQ(eval("wm title ."), "Vaskel");
  EXPECT_EQ(eval(".c.title cget -text"), "Vaskel");
  EXPECT_EQ(eval(".c.subtitle cget -text"), "Servidor interno de abertura remota");
  EXPECT_EQ(eval(".c.url cget -text"), "http://localhost:5000");
  EXPECT_EQ(eval(".c.footer cget -text"),
            "Mantenha esta janela aberta enquanto o sistema estiver em uso.");
  EXPECT_EQ(eval(".c.actions.start cget -text"), "Iniciar sistema");
  EXPECT_EQ(eval(".c.actions.stop cget -text"), "Parar");
  EXPECT_EQ(eval(".c.actions.browser cget -text"), "Abrir navegador");

  EXPECT_EQ(eval(".c.title cget -font"), "{Segoe UI} 18 bold");
  EXPECT_EQ(eval(".c.subtitle cget -font"), "{Segoe UI} 10");
  EXPECT_EQ(eval(".c.status cget -font"), "{Segoe UI} 11 bold");
  EXPECT_EQ(eval(".c.url cget -font"), "{Segoe UI} 10");
  EXPECT_EQ(eval(".c.footer cget -font"), "{Segoe UI} 9");
  EXPECT_EQ(eval("list [.c cget -padx] [.c cget -pady]"), "22 20");
  EXPECT_EQ(eval("dict get [pack info .c.status] -pady"), "0 8");

  EXPECT_EQ(eval("list [winfo width .] [winfo height .]"), "420 260");
  EXPECT_EQ(eval("wm minsize ."), "420 260");
  EXPECT_EQ(eval("wm protocol . WM_DELETE_WINDOW"), "vaskel_on_close");
}

TEST_F(LauncherAppTest, ShrinkStopsAtMinimumAndButtonsShareAddedWidth) {
  make_app();
  eval("wm geometry . 300x200; update");
  EXPECT_EQ(eval("list [winfo width .] [winfo height .]"), "420 260");

  eval("wm geometry . 720x300; update");
  EXPECT_EQ(eval("winfo width ."), "720");
  std::vector<int> extra;
  for (const char* b : {"start", "stop", "browser"}) {
    const std::string w = std::string(".c.actions.") + b;
    extra.push_back(std::stoi(eval("expr {[winfo width " + w + "] - [winfo reqwidth " + w + "]}")));
  }
  EXPECT_GT(extra[0], 50);
  EXPECT_NEAR(extra[0], extra[1], 1);
  EXPECT_NEAR(extra[1], extra[2], 1);
}

TEST_F(LauncherAppTest, PortFromSettingsWithoutLeadingZeros) {
  write_file(project.path() / "config.env", "FLASK_PORT = 0008080\n");
  make_app();
  EXPECT_EQ(eval(".c.url cget -text"), "http://localhost:8080");
  EXPECT_EQ(app->port(), 8080);
}

TEST_F(LauncherAppTest, InvalidPortShowsTheValueAndProbesNothing) {
  for (const std::string value : {"", "+5000", "50 00", "5000 # dev", "0", "70000", "abc"}) {
    eval("set ::boxes {}");
    write_file(project.path() / "config.env", "FLASK_PORT=" + value + "\n");
    EXPECT_THROW(make_app(), std::invalid_argument) << value;
    ASSERT_EQ(boxes().size(), 1u) << value;
    EXPECT_EQ(boxes()[0].icon, "error");
    EXPECT_EQ(boxes()[0].title, "Vaskel");
    EXPECT_EQ(boxes()[0].message, "Valor invalido de FLASK_PORT em config.env:\n" + value);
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
  Listener other(port);
  EXPECT_TRUE(
      pump_until([&] { return status() == "Status: porta em uso por outro processo"; }, 2500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  for (int i = 0; i < 20; ++i) app->refresh_status();
  app->stop_server();
  app->start_server();  // no run_prod.py: only a message
  EXPECT_EQ(eval("llength [after info]"), "1");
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

}  // namespace
