#include "launcher/launcher_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tk.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "tk_fixture.h"

namespace {

std::string listening_line(int port, long pid, const char* state = "LISTENING") {
  return "  TCP    0.0.0.0:" + std::to_string(port) + "   0.0.0.0:0   " + state + "   " +
         std::to_string(pid) + "\r\n";
}

class LauncherAppTest : public TkTest {};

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
  EXPECT_EQ(netstat_runs(), 0);
  EXPECT_EQ(eval("after info"), "");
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
  EXPECT_EQ(netstat_runs(), 0);
  EXPECT_EQ(eval("after info"), "");
}

TEST_F(LauncherAppTest, StatusFollowsTheListener) {
  write_file(project.path() / "config.env", "FLASK_PORT=5123\n");
  make_app();
  EXPECT_EQ(status(), "Status: parado");
  EXPECT_EQ(state("start") + state("stop") + state("browser"), "normaldisableddisabled");

  // Another program on the port; a translated netstat says so too.
  for (const char* word : {"LISTENING", "ESCUTANDO"}) {
    set_netstat_output("Proto Local Foreign State PID\r\n" + listening_line(5123, 4242, word));
    app->refresh_status();
    EXPECT_EQ(status(), "Status: porta em uso por outro processo") << word;
    EXPECT_EQ(state("start") + state("stop") + state("browser"), "disableddisablednormal");
  }

  // A listener on a port ending in the same digits is not ours to show.
  set_netstat_output(listening_line(15123, 4242));
  app->refresh_status();
  EXPECT_EQ(status(), "Status: parado");
  EXPECT_EQ(state("start") + state("stop") + state("browser"), "normaldisableddisabled");
}

TEST_F(LauncherAppTest, FailingNetstatShowsStopped) {
  write_script(tools.path() / "netstat",
               "echo '  TCP  0.0.0.0:5000  0.0.0.0:0  LISTENING  9'\nexit 1\n");
  make_app();
  EXPECT_EQ(status(), "Status: parado");
}

TEST_F(LauncherAppTest, PeriodicCheckEveryOneAndAHalfSecondsWithOnePending) {
  make_app();
  EXPECT_EQ(netstat_runs(), 1);  // the check inside the constructor
  EXPECT_EQ(eval("llength [after info]"), "1");
  set_netstat_output(listening_line(5000, 77));
  EXPECT_TRUE(pump_until([&] { return netstat_runs() == 2; }, std::chrono::milliseconds(2500)));
  EXPECT_EQ(status(), "Status: porta em uso por outro processo");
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
  make_app();
  set_netstat_output(listening_line(5000, 4242));
  app->refresh_status();  // port taken by someone else: nothing to ask
  eval("wm protocol . WM_DELETE_WINDOW");
  eval("[wm protocol . WM_DELETE_WINDOW]");
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(Tk_GetNumMainWindows(), 0);
}

}  // namespace
