// The window: its widgets, texts and fonts, its layout at each display's DPI, and its
// buttons through the status checks. In a real Tk window on the X server of DISPLAY.
#include "launcher/window.h"

#include <gtest/gtest.h>
#include <tk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tk_fixture.h"

namespace {

using namespace std::chrono_literals;

class WindowTest : public TkTest {
 protected:
  int configure_free_port() {
    const int port = free_port();
    write_file(project.path() / "config.env", "FLASK_PORT=" + std::to_string(port) + "\n");
    return port;
  }
};

TEST_F(WindowTest, WindowTextsFontsAndSize) {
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

  // Spaces and size depend on the display's DPI: WindowAtDpiTest has them.
  EXPECT_EQ(eval("list [winfo width .] [winfo height .]"), eval("wm minsize ."));
  EXPECT_EQ(eval("wm protocol . WM_DELETE_WINDOW"), "vaskel_on_close");
}

// Shown once, with its first status: a window shown before its first check would say
// "verificando..." and be redrawn at once.
TEST_F(WindowTest, WindowIsFirstShownWithItsFirstStatus) {
  configure_free_port();
  // The status each time the window is mapped.
  eval(
      R"(set ::shown {}; bind . <Map> {if {"%W" eq "."} {lappend ::shown [.c.status cget -text]}})");
  make_app();
  ASSERT_TRUE(pump_until([&] { return eval("llength $::shown") != "0"; }, 2s));
  EXPECT_EQ(eval("set ::shown"), "{Status: parado}");
}

TEST_F(WindowTest, ShrinkStopsAtMinimumAndButtonsShareAddedWidth) {
  make_app();
  eval("wm geometry . 300x200; update");
  EXPECT_EQ(eval("list [winfo width .] [winfo height .]"), eval("wm minsize ."));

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

// Tk shows the button under the pointer "active"; a check that finds nothing changed
// leaves it so, or the button would flicker every 1.5 s under a still pointer.
TEST_F(WindowTest, ButtonUnderThePointerStaysActiveThroughChecks) {
  const int port = configure_free_port();
  make_app();
  eval("event generate .c.actions.start <Enter>");
  ASSERT_EQ(state("start"), "active");
  app->refresh_status();
  EXPECT_EQ(state("start"), "active");
  Listener other(port);
  app->refresh_status();
  EXPECT_EQ(state("start"), "disabled");
  eval("event generate .c.actions.browser <Enter>");
  ASSERT_EQ(state("browser"), "active");
  app->refresh_status();
  EXPECT_EQ(state("browser"), "active");
}

// The window at a display's DPI: the layout's figures are pixels at 96 DPI and scale
// with it, and the window grows to whatever its widgets ask for.
class WindowAtDpiTest : public TkTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    saved_display = display != nullptr ? display : "";
    const std::string own = display_at_dpi(GetParam());
    ASSERT_FALSE(own.empty()) << "no Xvfb at " << GetParam() << " dpi";
    setenv("DISPLAY", own.c_str(), 1);
    TkTest::SetUp();
  }
  void TearDown() override {
    TkTest::TearDown();
    setenv("DISPLAY", saved_display.c_str(), 1);
  }
  // A design pixel figure at this display: Tk's scale of points, which it takes from the
  // screen's size in whole millimetres, against the design's 96 DPI.
  // Below 96 DPI the design's figures stay as they are.
  int px(int design) {
    const double factor = std::max(1.0, std::stod(eval("tk scaling")) * 72 / 96);
    return static_cast<int>(std::lround(design * factor));
  }
  std::string pads(int before, int after) {
    return px(before) == px(after) ? std::to_string(px(before))
                                   : std::to_string(px(before)) + " " + std::to_string(px(after));
  }
  int number(const std::string& script) { return std::stoi(eval(script)); }

  // Every text of the window is as large as it asks and lies wholly inside the window.
  void expect_no_text_cut(const std::string& when) {
    eval("update");
    const int width = number("winfo width .");
    const int height = number("winfo height .");
    for (const char* widget : {".c.title", ".c.subtitle", ".c.status", ".c.url", ".c.actions.start",
                               ".c.actions.stop", ".c.actions.browser", ".c.footer"}) {
      const std::string w = widget;
      const std::string at = when + ": " + w;
      const int x = number("expr {[winfo rootx " + w + "] - [winfo rootx .]}");
      const int y = number("expr {[winfo rooty " + w + "] - [winfo rooty .]}");
      const int ww = number("winfo width " + w);
      const int wh = number("winfo height " + w);
      EXPECT_GE(ww, number("winfo reqwidth " + w)) << at;
      EXPECT_GE(wh, number("winfo reqheight " + w)) << at;
      EXPECT_GE(x, 0) << at;
      EXPECT_GE(y, 0) << at;
      EXPECT_LE(x + ww, width) << at;
      EXPECT_LE(y + wh, height) << at;
    }
  }

  std::string saved_display;
};

TEST_P(WindowAtDpiTest, WindowFitsItsScaledLayout) {
  write_file(project.path() / "config.env", "FLASK_PORT=" + std::to_string(free_port()) + "\n");
  make_app();
  ASSERT_NEAR(std::stod(eval("tk scaling")) * 72, GetParam(), GetParam() / 100.0);

  // At least the design's size; larger only as far as the widgets ask.
  const int width = number("winfo width .");
  const int height = number("winfo height .");
  std::cout << GetParam() << " dpi: requested " << eval("winfo reqwidth .") << "x"
            << eval("winfo reqheight .") << ", window " << width << "x" << height << "\n";
  EXPECT_EQ(width, std::max(px(420), number("winfo reqwidth .")));
  EXPECT_EQ(height, std::max(px(260), number("winfo reqheight .")));
  EXPECT_EQ(eval("wm minsize ."), std::to_string(width) + " " + std::to_string(height));
  EXPECT_GE(width, 420);
  EXPECT_GE(height, 260);
  expect_no_text_cut("at start");

  // The longest status text.
  {
    Listener other(app->port());
    app->refresh_status();
    ASSERT_EQ(status(), "Status: porta em uso por outro processo");
    expect_no_text_cut("another program on the port");
  }

  struct Packing {
    const char* widget;
    const char* anchor;
    const char* side;
    const char* fill;
    const char* expand;
    int padx[2];
    int pady[2];
  };
  const Packing layout[] = {
      {".c", "center", "top", "both", "1", {0, 0}, {0, 0}},
      {".c.title", "w", "top", "none", "0", {0, 0}, {0, 0}},
      {".c.subtitle", "w", "top", "none", "0", {0, 0}, {2, 16}},
      {".c.status", "w", "top", "none", "0", {0, 0}, {0, 8}},
      {".c.url", "w", "top", "none", "0", {0, 0}, {0, 18}},
      {".c.actions", "center", "top", "x", "0", {0, 0}, {0, 0}},
      {".c.actions.start", "center", "left", "x", "1", {0, 6}, {0, 0}},
      {".c.actions.stop", "center", "left", "x", "1", {6, 6}, {0, 0}},
      {".c.actions.browser", "center", "left", "x", "1", {6, 0}, {0, 0}},
      {".c.footer", "w", "top", "none", "0", {0, 0}, {18, 0}},
  };
  std::string order;
  for (const Packing& p : layout) {
    const std::string info = "[pack info " + std::string(p.widget) + "]";
    EXPECT_EQ(eval("dict get " + info + " -anchor"), p.anchor) << p.widget;
    EXPECT_EQ(eval("dict get " + info + " -side"), p.side) << p.widget;
    EXPECT_EQ(eval("dict get " + info + " -fill"), p.fill) << p.widget;
    EXPECT_EQ(eval("dict get " + info + " -expand"), p.expand) << p.widget;
    EXPECT_EQ(eval("dict get " + info + " -padx"), pads(p.padx[0], p.padx[1])) << p.widget;
    EXPECT_EQ(eval("dict get " + info + " -pady"), pads(p.pady[0], p.pady[1])) << p.widget;
  }
  EXPECT_EQ(eval("pack slaves .c"), ".c.title .c.subtitle .c.status .c.url .c.actions .c.footer");
  EXPECT_EQ(eval("pack slaves .c.actions"), ".c.actions.start .c.actions.stop .c.actions.browser");
  // The container's inner space is the frame's own.
  EXPECT_EQ(eval("list [.c cget -padx] [.c cget -pady]"), pads(22, 22) + " " + pads(20, 20));
}

INSTANTIATE_TEST_SUITE_P(Displays, WindowAtDpiTest, ::testing::Values(72, 96, 120, 144),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param) + "dpi";
                         });

}  // namespace
