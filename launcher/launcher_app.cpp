#include "launcher/launcher_app.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/browser.h"
#include "probes/listener.h"
#include "probes/port_probe.h"
#include "probes/server_match.h"
#include "probes/tool_run.h"
#include "tk_runtime/tk_runtime.h"

namespace {

// Widget paths.
constexpr const char* kStatus = ".c.status";
constexpr const char* kStart = ".c.actions.start";
constexpr const char* kStop = ".c.actions.stop";
constexpr const char* kBrowser = ".c.actions.browser";

constexpr auto kStopGrace = std::chrono::seconds(5);
// A server that fails this soon after its launch has most likely never run: a missing
// package, a syntax error. Later ends are the user's own doing or the server's business.
constexpr auto kEarlyExitWindow = std::chrono::seconds(10);
constexpr int kStatusPeriodMs = 1500;
// How long a process whose lookup hung is shown as another program's before it is
// looked up again.
constexpr auto kHungLookupPause = std::chrono::minutes(5);
constexpr int kWaiterAttempts = 30;
constexpr auto kWaiterPeriod = std::chrono::milliseconds(300);
// An action held shorter than this keeps the look of the window.
constexpr auto kBusyLookAfter = std::chrono::milliseconds(300);
// A periodic check, which nobody clicked for, keeps it longer: on a slow machine each
// check's netstat can take most of a second, and a busy cursor at every check would
// flicker. A click meanwhile acts once the check is done.
constexpr auto kCheckBusyLookAfter = std::chrono::seconds(2);
// What the window's thread handles while it waits for held work: drawing, and input,
// which the buttons judge by the states they show and the busy window takes. No
// timers: the periodic check waits for its turn.
constexpr int kHeldEvents = TCL_WINDOW_EVENTS | TCL_FILE_EVENTS | TCL_IDLE_EVENTS;

// Widget options are set only when they change: Tk redraws a widget on every configure,
// and each status check would otherwise repaint the unchanged status and buttons every
// 1.5 s.
void set_option(Tcl_Interp* interp, const char* widget, const char* option,
                const std::string& value) {
  tcl_call(interp, {widget, "cget", option});
  if (tcl_result(interp) != value) tcl_call(interp, {widget, "configure", option, value});
}

// An enabled button under the pointer is "active" and stays so.
void apply_button_state(Tcl_Interp* interp, const char* button, const std::string& state) {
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

// A settings value may be thousands of characters long; a box that wide would put its
// button off the screen.
constexpr size_t kShownValueCharacters = 80;

// The first `count` characters of UTF-8 `text`, and "..." when that cut something.
std::string shortened(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t characters = 0; end < text.size(); ++end) {
    const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_character && characters++ == count) return text.substr(0, end) + "...";
  }
  return text;
}

// What each entry from Tcl is called in a failure's box.
constexpr char kStartName[] = "Iniciar sistema";
constexpr char kStopName[] = "Parar";
constexpr char kBrowserName[] = "Abrir navegador";
constexpr char kCloseName[] = "Fechar";
constexpr char kCheckName[] = "Verificar status";

template <void (LauncherApp::*Action)(), const char* Name>
int run_action(ClientData data, Tcl_Interp*, int, Tcl_Obj* const*) {
  static_cast<LauncherApp*>(data)->run_from_window(Action, Name);
  return TCL_OK;
}

bool window_exists(Tcl_Interp* interp) {
  return tcl_call(interp, {"winfo", "exists", "."}) == TCL_OK && tcl_result(interp) == "1";
}

}  // namespace

// The window is held from the start of an action or check to its end: the buttons keep
// the states they showed when it began, and input that reaches the window meanwhile is
// judged by them. Once the hold has lasted kBusyLookAfter (kCheckBusyLookAfter for a
// periodic check), the busy window of `tk busy` covers the window with the system's
// busy cursor and takes all input.
struct HeldWindow {
  explicit HeldWindow(LauncherApp& held) : app(held) {
    if (app.hold_depth++ == 0) app.show_held();
  }
  ~HeldWindow() {
    if (app.hold_depth == 1) {
      try {
        app.end_held();
      } catch (...) {
        // Out of memory while letting go: the window must not stay covered.
        app.held_states.clear();
        app.busy_look = false;
        if (window_exists(app.root)) tcl_call(app.root, {"tk", "busy", "forget", "."});
      }
    }
    --app.hold_depth;
  }
  HeldWindow(const HeldWindow&) = delete;
  HeldWindow& operator=(const HeldWindow&) = delete;
  LauncherApp& app;
};

LauncherApp::LauncherApp(Tcl_Interp* interp, ProjectPaths project, EnvironmentCopy environment)
    : root(interp), paths(std::move(project)), server_environment(std::move(environment)) {
  // print() output of a server reaches the log at once, not when a buffer fills: a
  // stopped server gets no chance to flush.
  set_if_missing(server_environment, "PYTHONUNBUFFERED", "1");
  take_charge_of_children();
  Tcl_CreateObjCommand(root, "vaskel_start_server",
                       run_action<&LauncherApp::start_server, kStartName>, this, nullptr);
  Tcl_CreateObjCommand(root, "vaskel_stop_server", run_action<&LauncherApp::stop_server, kStopName>,
                       this, nullptr);
  Tcl_CreateObjCommand(root, "vaskel_open_browser",
                       run_action<&LauncherApp::open_browser, kBrowserName>, this, nullptr);
  Tcl_CreateObjCommand(root, "vaskel_on_close", run_action<&LauncherApp::on_close, kCloseName>,
                       this, nullptr);
  Tcl_CreateObjCommand(root, "vaskel_status_cycle",
                       run_action<&LauncherApp::run_status_cycle, kCheckName>, this, nullptr);

  // Built and sized out of sight, and shown once with its first status: otherwise the
  // first frames show the design's size and "verificando...", then the real ones.
  tcl_call(root, {"wm", "withdraw", "."});
  tcl_call(root, {"wm", "title", ".", APP_TITLE});
  tcl_call(root, {"wm", "geometry", ".", scaled(root, 420) + "x" + scaled(root, 260)});
  tcl_call(root, {"wm", "minsize", ".", scaled(root, 420), scaled(root, 260)});
  tcl_call(root, {"wm", "protocol", ".", "WM_DELETE_WINDOW", "vaskel_on_close"});

  std::string error;
  auto settings = read_config(paths.CONFIG_PATH, error);
  if (!settings) {
    message_box("error", "ok",
                "Nao foi possivel ler config.env:\n" + path_text(paths.CONFIG_PATH) + "\n" + error);
    throw std::invalid_argument("unreadable config.env");
  }
  config = std::move(*settings);
  const std::string& port_text = config["FLASK_PORT"];
  const auto parsed = parse_port(port_text);
  if (!parsed) {
    // Quoted, so that an empty value or one ending in spaces shows as what it is.
    message_box("error", "ok",
                "Valor invalido de FLASK_PORT em config.env:\n" + path_text(paths.CONFIG_PATH) +
                    "\nFLASK_PORT=\"" + shortened(port_text, kShownValueCharacters) +
                    "\"\nA porta deve ser um numero inteiro de 1 a 65535.");
    throw std::invalid_argument("invalid FLASK_PORT");
  }
  port_ = *parsed;
  url = "http://localhost:" + std::to_string(port_);

  build_ui();
  fit_window_to_widgets(root);
  run_guarded([this] { run_status_cycle(); }, kCheckName);
  tcl_call(root, {"wm", "deiconify", "."});
}

LauncherApp::~LauncherApp() {
  if (!pending_check.empty()) tcl_call(root, {"after", "cancel", pending_check});
  for (const char* name : {"vaskel_start_server", "vaskel_stop_server", "vaskel_open_browser",
                           "vaskel_on_close", "vaskel_status_cycle"}) {
    Tcl_DeleteCommand(root, name);
  }
  // A child left running keeps running; only our handles go.
  if (process) release_server_child(*process);
  if (log_file) close_log(*log_file);
}

void LauncherApp::build_ui() {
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
  tcl_call(root, {"button", kStart, "-text", "Iniciar sistema", "-command", "vaskel_start_server"});
  tcl_call(root, {"pack", kStart, "-side", "left", "-fill", "x", "-expand", "1", "-padx",
                  scaled_pair(root, 0, 6)});
  tcl_call(root, {"button", kStop, "-text", "Parar", "-command", "vaskel_stop_server"});
  tcl_call(root, {"pack", kStop, "-side", "left", "-fill", "x", "-expand", "1", "-padx",
                  scaled_pair(root, 6, 6)});
  tcl_call(root,
           {"button", kBrowser, "-text", "Abrir navegador", "-command", "vaskel_open_browser"});
  tcl_call(root, {"pack", kBrowser, "-side", "left", "-fill", "x", "-expand", "1", "-padx",
                  scaled_pair(root, 6, 0)});

  tcl_call(root, {"label", ".c.footer", "-text",
                  "Mantenha esta janela aberta enquanto o sistema estiver em uso.", "-font",
                  "{Segoe UI} 9"});
  tcl_call(root, {"pack", ".c.footer", "-anchor", "w", "-pady", scaled_pair(root, 18, 0)});
}

void LauncherApp::set_status(const std::string& text) {
  set_option(root, kStatus, "-text", "Status: " + text);
}

void LauncherApp::set_stopped_status() {
  set_status("parado");
  set_button_state(kStart, "normal");
  set_button_state(kStop, "disabled");
  set_button_state(kBrowser, "disabled");
}

void LauncherApp::set_running_status() {
  set_status("rodando");
  set_button_state(kStart, "disabled");
  set_button_state(kStop, "normal");
  set_button_state(kBrowser, "normal");
}

void LauncherApp::set_external_port_status() {
  set_status("porta em uso por outro processo");
  set_button_state(kStart, "disabled");
  set_button_state(kStop, "disabled");
  set_button_state(kBrowser, "normal");
}

void LauncherApp::run_status_cycle() {
  // The next check is due whatever this one meets.
  struct NextCheck {
    LauncherApp& app;
    ~NextCheck() { app.schedule_next_check(); }
  } next{*this};
  refresh_status();
}

void LauncherApp::schedule_next_check() {
  tcl_call(root, {"after", std::to_string(kStatusPeriodMs), "vaskel_status_cycle"});
  pending_check = tcl_result(root);
}

void LauncherApp::run_from_window(void (LauncherApp::*action)(), const char* name) {
  // Nothing may escape into Tcl's C frames: what fails in the hold itself, before or
  // after the action, is reported like a failure of the action.
  const bool check = action == &LauncherApp::run_status_cycle;
  if (check) pending_check.clear();  // the timer that called it has fired
  try {
    run_held_action(action, name);
  } catch (...) {
    // The next check is due whatever this one met, also when it never began.
    if (check && pending_check.empty()) schedule_next_check();
    report_failure(std::current_exception(), name);
  }
}

void LauncherApp::run_held_action(void (LauncherApp::*action)(), const char* name) {
  if (hold_depth > 0) {
    // A check that falls due while the window is held waits for its next turn. A click
    // made while the busy cursor showed is dropped; one that a button took by the state
    // it showed acts once the hold is over, if the button is still enabled then: a
    // second click on Iniciar sistema starts nothing more. The close request, which the
    // busy window does not cover, is always carried out after the hold.
    if (action == &LauncherApp::run_status_cycle) {
      schedule_next_check();
    } else if (!busy_look || action == &LauncherApp::on_close) {
      later.push_back({action, name});
    }
    return;
  }
  {
    busy_look_after =
        action == &LauncherApp::run_status_cycle ? kCheckBusyLookAfter : kBusyLookAfter;
    HeldWindow hold(*this);
    run_guarded([this, action] { (this->*action)(); }, name);
  }
  for (const auto& [next, next_name] : std::exchange(later, {})) {
    if (!window_exists(root)) return;
    const char* button = next == &LauncherApp::start_server   ? kStart
                         : next == &LauncherApp::stop_server  ? kStop
                         : next == &LauncherApp::open_browser ? kBrowser
                                                              : nullptr;
    if (button != nullptr) {
      tcl_call(root, {button, "cget", "-state"});
      if (tcl_result(root) == "disabled") continue;
    }
    run_from_window(next, next_name);
  }
}

void LauncherApp::set_button_state(const char* button, const char* state) {
  if (hold_depth > 0) {
    held_states.emplace_back(button, state);
  } else {
    apply_button_state(root, button, state);
  }
}

void LauncherApp::show_held() {
  held_since = std::chrono::steady_clock::now();
  busy_look = false;
}

void LauncherApp::show_busy_look() {
  busy_look = true;
  if (window_exists(root)) tcl_call(root, {"tk", "busy", "hold", "."});
}

void LauncherApp::end_held() {
  if (window_exists(root)) {
    // What the system holds for the window now (on X11, Tk's update asks the server
    // for the events it has made so far) is handled before the buttons change: each
    // click meets the state its button showed when it was made.
    tcl_call(root, {"update"});
    for (const auto& [button, state] : held_states) apply_button_state(root, button, state);
    if (busy_look) tcl_call(root, {"tk", "busy", "forget", "."});
  }
  held_states.clear();
  busy_look = false;
}

void LauncherApp::run_held(const std::function<void()>& work) {
  if (hold_depth == 0) {
    work();
    return;
  }
  struct Outcome {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
  } outcome;
  std::thread worker;
  try {
    worker = std::thread([&outcome, &work] {
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard<std::mutex> guard(outcome.lock);
      outcome.error = error;
      outcome.done = true;
      outcome.finished.notify_one();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the work holds the window's thread, as it would anyway.
    work();
    return;
  }
  struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  } join{worker};
  for (;;) {
    while (Tcl_DoOneEvent(kHeldEvents | TCL_DONT_WAIT) != 0) {
    }
    if (!busy_look && std::chrono::steady_clock::now() - held_since >= busy_look_after) {
      show_busy_look();
    }
    std::unique_lock<std::mutex> guard(outcome.lock);
    if (outcome.finished.wait_for(guard, std::chrono::milliseconds(10),
                                  [&outcome] { return outcome.done; })) {
      break;
    }
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
}

void LauncherApp::run_guarded(const std::function<void()>& action, const char* name) {
  // Whatever the machine refuses, the window and its checks go on and a server the
  // launcher holds stays held, to be stopped later.
  try {
    action();
  } catch (...) {
    report_failure(std::current_exception(), name);
  }
}

void LauncherApp::report_failure(std::exception_ptr error, const char* name) noexcept {
  // The box waits for the user while checks go on; a failure meanwhile adds no box.
  if (showing_failure) return;
  try {
    std::string failure = "erro desconhecido";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
    }
    showing_failure = true;
    message_box("error", "ok", std::string("Falha inesperada em ") + name + ":\n" + failure);
  } catch (...) {
    // Not even the box could be shown: the window goes on all the same.
  }
  showing_failure = false;
}

void LauncherApp::refresh_status() {
  if (process) {
    if (!child_has_ended(*process)) {
      set_running_status();
      return;
    }
    const auto status = child_exit_status(*process);
    // A server that answered on its port came up; its end, whoever made it, is no
    // failure to start. One that never answered failed, whatever its code.
    const bool never_came_up = std::chrono::steady_clock::now() - launched_at <= kEarlyExitWindow &&
                               !(port_answered && port_answered->load());
    drop_child();
    set_stopped_status();
    if (never_came_up) {
      const std::string code = status ? std::to_string(*status) : "desconhecido";
      const std::string plainly =
          status == 0u ? " sem nunca atender na porta " + std::to_string(port_) : "";
      message_box("error", "ok",
                  "O sistema parou logo apos iniciar (codigo " + code + ")" + plainly +
                      ". Veja o log em:\n" + path_text(paths.LOG_PATH));
    }
    return;
  }
  PortListener listener;
  run_held([&] { listener = get_port_listener(port_); });
  const auto& pid = listener.pid;
  if (!pid) {
    external_pid.reset();
    external_pid_is_project = false;
    external_pid_known = false;
    // A listener whose process cannot be seen is another user's: the port is taken all
    // the same, and a start would only find it answering.
    if (listener.listening) {
      set_external_port_status();
    } else {
      set_stopped_status();
    }
    return;
  }
  // The answer for a PID is kept; a lookup that could not tell is made again at the
  // next check, unless it was given up at the tools' time limit: a hung WMI would
  // otherwise hold the window for 30 s of every check.
  const auto now = std::chrono::steady_clock::now();
  if (pid != external_pid || (!external_pid_known && now >= external_lookup_due)) {
    std::optional<bool> is_server;
    run_held([&] { is_server = project_server_check(*pid, project_dir_text()); });
    const auto done = std::chrono::steady_clock::now();
    external_pid = pid;
    external_pid_is_project = is_server.value_or(false);
    external_pid_known = is_server.has_value();
    external_lookup_due =
        !is_server && done - now >= kToolTimeLimit ? done + kHungLookupPause : done;
  }
  if (external_pid_is_project) {
    set_running_status();
  } else {
    set_external_port_status();
  }
}

bool LauncherApp::child_running() { return process && !child_has_ended(*process); }

void LauncherApp::drop_child() {
  if (process) release_server_child(*process);
  process.reset();
  if (log_file) close_log(*log_file);
  log_file.reset();
}

std::string LauncherApp::project_dir_text() const { return path_text(paths.PROJECT_DIR); }

std::string LauncherApp::message_box(const char* icon, const char* type, const std::string& text) {
  // A box waits for the user, who must see the window as it is; the checks go on
  // meanwhile, each holding the window for itself.
  const int depth = hold_depth;
  if (depth > 0) {
    end_held();
    hold_depth = 0;
  }
  tcl_call(root,
           {"tk_messageBox", "-title", APP_TITLE, "-icon", icon, "-type", type, "-message", text});
  std::string answer = tcl_result(root);
  if (depth > 0) {
    hold_depth = depth;
    show_held();
  }
  return answer;
}

void LauncherApp::start_server() {
  std::error_code ec;
  const auto script = std::filesystem::status(paths.RUN_PROD_PATH, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    message_box("error", "ok",
                "Nao foi possivel iniciar o sistema:\n" + path_text(paths.RUN_PROD_PATH) + ": " +
                    ec.message());
    return;
  }
  if (!std::filesystem::exists(script)) {
    message_box("error", "ok", "Nao encontrei o arquivo run_prod.py em:\n" + project_dir_text());
    return;
  }
  bool answering = false;
  run_held([&] { answering = is_port_open(port_); });
  if (answering) {
    message_box("info", "ok", "O sistema ja parece estar rodando nessa porta.");
    open_browser();
    return;
  }
  std::string error;
  if (!make_log_folder(paths.LOG_DIR, error)) {
    message_box("error", "ok",
                "Nao foi possivel iniciar o sistema:\n" + path_text(paths.LOG_DIR) + ": " + error);
    return;
  }
  // Whatever fails before a child holds the log lets go of it: the file would stay
  // locked, and each later start would open another handle beside it.
  struct CloseUnlessHeld {
    LauncherApp& app;
    ~CloseUnlessHeld() {
      if (app.process || !app.log_file) return;
      close_log(*app.log_file);
      app.log_file.reset();
    }
  } close_unless_held{*this};
  log_file = open_log_for_append(paths.LOG_PATH, error);
  if (!log_file) {
    message_box("error", "ok",
                "Nao foi possivel iniciar o sistema:\n" + path_text(paths.LOG_PATH) + ": " + error);
    return;
  }
  process = launch_server_child(get_python_executable(paths.PROJECT_DIR),
                                {path_text(paths.RUN_PROD_PATH)}, paths.PROJECT_DIR, *log_file,
                                server_environment, {"PYTHONIOENCODING", "utf-8"}, error);
  if (!process) {
    close_log(*log_file);
    log_file.reset();
    message_box("error", "ok", "Nao foi possivel iniciar o sistema:\n" + error);
    return;
  }
  launched_at = std::chrono::steady_clock::now();
  port_answered = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread(open_when_ready, port_, url, port_answered).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the server runs all the same, and Abrir navegador opens it.
  }
  refresh_status();
}

void LauncherApp::open_when_ready(int port, std::string url,
                                  std::shared_ptr<std::atomic<bool>> answered) {
  // Whatever a thread lets out ends the whole program, the window and its hold on the
  // server with it: a waiter that fails only leaves the page unopened.
  try {
    for (int attempt = 0; attempt < kWaiterAttempts; ++attempt) {
      if (is_port_open(port)) {
        if (answered) answered->store(true);
        open_in_browser(url);
        return;
      }
      std::this_thread::sleep_for(kWaiterPeriod);
    }
  } catch (...) {
  }
}

void LauncherApp::stop_server() {
  if (child_running()) {
    run_held([this] { stop_server_child(*process, kStopGrace); });
  } else if (external_pid && external_pid_is_project) {
    const long known = *external_pid;
    const std::string project_dir = project_dir_text();
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    run_held(
        [known, &project_dir, deadline] { end_project_servers(known, project_dir, deadline); });
  } else {
    drop_child();
    refresh_status();
    return;
  }
  drop_child();
  external_pid.reset();
  external_pid_is_project = false;
  external_pid_known = false;
  refresh_status();
}

void LauncherApp::open_browser() { open_in_browser(url); }

void LauncherApp::on_close() {
  if (child_running() || (external_pid && external_pid_is_project)) {
    if (message_box("question", "yesno", "Deseja parar o sistema antes de fechar?") == "yes") {
      stop_server();
    }
  }
  tcl_call(root, {"destroy", "."});
}
