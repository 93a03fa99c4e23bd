#include "launcher/window.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tk_runtime/tk_runtime.h"

namespace {

constexpr const char* kStatus = ".c.status";

struct ButtonWidget {
  const char* path;
  const char* text;
};
// In the order of Button.
constexpr ButtonWidget kButtons[] = {
    {".c.actions.start", "Iniciar sistema"},
    {".c.actions.stop", "Parar"},
    {".c.actions.browser", "Abrir navegador"},
};

const char* button_path(Button button) { return kButtons[static_cast<int>(button)].path; }

// The displays: the status text and the states of Iniciar sistema, Parar and Abrir
// navegador, in the order of ServerDisplay.
struct Look {
  const char* text;
  const char* states[3];
};
constexpr Look kDisplays[] = {
    {"parado", {"normal", "disabled", "disabled"}},
    {"rodando", {"disabled", "normal", "normal"}},
    {"porta em uso por outro processo", {"disabled", "disabled", "normal"}},
};

// Widget options are set only when they change: Tk redraws a widget on every configure,
// and each status check would otherwise repaint the unchanged status and buttons every
// 1.5 s.
void set_option(Tcl_Interp* interp, const char* widget, const char* option,
                const std::string& value) {
  tcl_call(interp, {widget, "cget", option});
  if (tcl_result(interp) != value) tcl_call(interp, {widget, "configure", option, value});
}

// An enabled button under the pointer is "active" and stays so.
void set_button_state(Tcl_Interp* interp, const char* button, const std::string& state) {
  tcl_call(interp, {button, "cget", "-state"});
  const std::string current = tcl_result(interp);
  if (current == state || (current == "active" && state == "normal")) return;
  tcl_call(interp, {button, "configure", "-state", state});
}

// The layout's figures are pixels at 96 DPI, while Tk sizes the fonts in points at the
// display's real DPI: the spaces and the window grow with the text. They never shrink:
// 420 by 260 is the window's least size on any display.
int scaled_pixels(Tcl_Interp* interp, int design_pixels) {
  tcl_call(interp, {"tk", "scaling"});
  double points_to_pixels = 96.0 / 72.0;
  Tcl_GetDoubleFromObj(nullptr, Tcl_GetObjResult(interp), &points_to_pixels);
  const double factor = std::max(1.0, points_to_pixels * 72.0 / 96.0);
  return static_cast<int>(std::lround(design_pixels * factor));
}

std::string scaled(Tcl_Interp* interp, int design_pixels) {
  return std::to_string(scaled_pixels(interp, design_pixels));
}

std::string scaled_pair(Tcl_Interp* interp, int before, int after) {
  return scaled(interp, before) + " " + scaled(interp, after);
}

int window_info(Tcl_Interp* interp, const char* what) {
  tcl_call(interp, {"winfo", what, "."});
  int value = 0;
  Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp), &value);
  return value;
}

// A font family standing in for a missing one may be wider, and a display's scale may
// not match the design's: the window then grows to what its widgets ask for, so that
// no text is cut.
void fit_window_to_widgets(Tcl_Interp* interp) {
  tcl_call(interp, {"update", "idletasks"});
  const int min_width = scaled_pixels(interp, 420);
  const int min_height = scaled_pixels(interp, 260);
  const int width = std::max(min_width, window_info(interp, "reqwidth"));
  const int height = std::max(min_height, window_info(interp, "reqheight"));
  if (width == min_width && height == min_height) return;
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  tcl_call(interp, {"wm", "geometry", ".", w + "x" + h});
  tcl_call(interp, {"wm", "minsize", ".", w, h});
}

}  // namespace

void MainWindow::prepare(const char* close) {
  // Built and sized out of sight, and shown once with its first status: otherwise the
  // first frames show the design's size and "verificando...", then the real ones.
  tcl_call(interp_, {"wm", "withdraw", "."});
  tcl_call(interp_, {"wm", "title", ".", APP_TITLE});
  tcl_call(interp_, {"wm", "geometry", ".", scaled(interp_, 420) + "x" + scaled(interp_, 260)});
  tcl_call(interp_, {"wm", "minsize", ".", scaled(interp_, 420), scaled(interp_, 260)});
  tcl_call(interp_, {"wm", "protocol", ".", "WM_DELETE_WINDOW", close});
}

void MainWindow::build(const std::string& url, const WindowCommands& commands) {
  shown_.reset();
  Tcl_Interp* const root = interp_;
  tcl_call(root, {"frame", ".c", "-padx", scaled(root, 22), "-pady", scaled(root, 20)});
  tcl_call(root, {"pack", ".c", "-fill", "both", "-expand", "1"});

  tcl_call(root, {"label", ".c.title", "-text", APP_TITLE, "-font", "{Segoe UI} 18 bold"});
  tcl_call(root, {"pack", ".c.title", "-anchor", "w"});
  tcl_call(root, {"label", ".c.subtitle", "-text", "Servidor interno de abertura remota", "-font",
                  "{Segoe UI} 10"});
  tcl_call(root, {"pack", ".c.subtitle", "-anchor", "w", "-pady", scaled_pair(root, 2, 16)});
  tcl_call(root,
           {"label", kStatus, "-text", "Status: verificando...", "-font", "{Segoe UI} 11 bold"});
  tcl_call(root, {"pack", kStatus, "-anchor", "w", "-pady", scaled_pair(root, 0, 8)});
  tcl_call(root, {"label", ".c.url", "-text", url, "-font", "{Segoe UI} 10"});
  tcl_call(root, {"pack", ".c.url", "-anchor", "w", "-pady", scaled_pair(root, 0, 18)});

  tcl_call(root, {"frame", ".c.actions"});
  tcl_call(root, {"pack", ".c.actions", "-fill", "x"});
  const char* const command_of[] = {commands.start, commands.stop, commands.browser};
  const std::string padding[] = {scaled_pair(root, 0, 6), scaled_pair(root, 6, 6),
                                 scaled_pair(root, 6, 0)};
  for (int i = 0; i < 3; ++i) {
    tcl_call(root,
             {"button", kButtons[i].path, "-text", kButtons[i].text, "-command", command_of[i]});
    tcl_call(root, {"pack", kButtons[i].path, "-side", "left", "-fill", "x", "-expand", "1",
                    "-padx", padding[i]});
  }

  tcl_call(root, {"label", ".c.footer", "-text",
                  "Mantenha esta janela aberta enquanto o sistema estiver em uso.", "-font",
                  "{Segoe UI} 9"});
  tcl_call(root, {"pack", ".c.footer", "-anchor", "w", "-pady", scaled_pair(root, 18, 0)});
  fit_window_to_widgets(root);
}

void MainWindow::reveal() { tcl_call(interp_, {"wm", "deiconify", "."}); }

void MainWindow::show(ServerDisplay display) {
  shown_.reset();
  const Look& look = kDisplays[static_cast<int>(display)];
  set_option(interp_, kStatus, "-text", std::string("Status: ") + look.text);
  for (int i = 0; i < 3; ++i) set_button_state(interp_, kButtons[i].path, look.states[i]);
  shown_ = display;
}

bool MainWindow::enabled(Button button) {
  return tcl_call(interp_, {button_path(button), "cget", "-state"}) == TCL_OK &&
         tcl_result(interp_) != "disabled";
}

bool MainWindow::exists() {
  return tcl_call(interp_, {"winfo", "exists", "."}) == TCL_OK && tcl_result(interp_) == "1";
}

std::string MainWindow::box(const char* icon, const char* type, const std::string& text) {
  tcl_call(interp_,
           {"tk_messageBox", "-title", APP_TITLE, "-icon", icon, "-type", type, "-message", text});
  return tcl_result(interp_);
}

void MainWindow::handle_pending_events() { tcl_call(interp_, {"update"}); }

void MainWindow::busy_hold() {
  if (exists()) tcl_call(interp_, {"tk", "busy", "hold", "."});
}

void MainWindow::busy_forget() {
  if (exists()) tcl_call(interp_, {"tk", "busy", "forget", "."});
}
