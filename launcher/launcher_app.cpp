#include "launcher/launcher_app.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "probes/text.h"
#include "tk_runtime/tk_runtime.h"

namespace {

constexpr int kStatusPeriodMs = 1500;
// An action held shorter than this keeps the look of the window.
constexpr auto kBusyLookAfter = std::chrono::milliseconds(300);
// A periodic check, which nobody clicked for, keeps it longer: on a slow machine each
// check's netstat can take most of a second, and a busy cursor at every check would
// flicker. A click meanwhile acts once the check is done.
constexpr auto kCheckBusyLookAfter = std::chrono::seconds(2);

// A settings value may be thousands of characters long; a box that wide would put its
// button off the screen.
constexpr size_t kShownValueCharacters = 80;

constexpr const char* kCheckName = "Verificar status";

}  // namespace

LauncherApp::LauncherApp(Tcl_Interp* interp, ProjectPaths project, EnvironmentCopy environment)
    : root(interp),
      paths(std::move(project)),
      server_environment(std::move(environment)),
      window_(interp),
      held_(window_) {
  using Input = HeldWindow::Input;
  static const Entry kEntries[] = {
      {"vaskel_start_server", &LauncherApp::start_server, "Iniciar sistema", Button::start,
       Input::click},
      {"vaskel_stop_server", &LauncherApp::stop_server, "Parar", Button::stop, Input::click},
      {"vaskel_open_browser", &LauncherApp::open_browser, "Abrir navegador", Button::browser,
       Input::click},
      {"vaskel_on_close", &LauncherApp::on_close, "Fechar", std::nullopt, Input::close},
      {"vaskel_status_cycle", &LauncherApp::run_status_cycle, kCheckName, std::nullopt,
       Input::check},
  };
  // print() output of a server reaches the log at once, not when a buffer fills: a
  // stopped server gets no chance to flush.
  set_if_missing(server_environment, "PYTHONUNBUFFERED", "1");
  take_charge_of_children();
  for (int i = 0; i < 5; ++i) {
    bound_[i] = {this, &kEntries[i]};
    Tcl_CreateObjCommand(root, kEntries[i].command, entry_command, &bound_[i], nullptr);
  }
  window_.prepare("vaskel_on_close");

  std::string error;
  auto settings = read_config(paths.CONFIG_PATH, error);
  if (!settings) {
    window_.box("error", "ok",
                "Nao foi possivel ler config.env:\n" + path_text(paths.CONFIG_PATH) + "\n" + error);
    throw std::invalid_argument("unreadable config.env");
  }
  config = std::move(*settings);
  const std::string& port_text = config["FLASK_PORT"];
  const auto parsed = parse_port(port_text);
  if (!parsed) {
    // Quoted, so that an empty value or one ending in spaces shows as what it is.
    window_.box("error", "ok",
                "Valor invalido de FLASK_PORT em config.env:\n" + path_text(paths.CONFIG_PATH) +
                    "\nFLASK_PORT=\"" + shortened(port_text, kShownValueCharacters) +
                    "\"\nA porta deve ser um numero inteiro de 1 a 65535.");
    throw std::invalid_argument("invalid FLASK_PORT");
  }
  control_.emplace(held_, paths, *parsed, server_environment);

  build_ui();
  run_guarded([this] { run_status_cycle(); }, kCheckName);
  window_.reveal();
}

LauncherApp::~LauncherApp() {
  if (!pending_check.empty()) tcl_call(root, {"after", "cancel", pending_check});
  for (const Bound& bound : bound_) {
    if (bound.entry != nullptr) Tcl_DeleteCommand(root, bound.entry->command);
  }
}

void LauncherApp::build_ui() {
  window_.build(control_->url(), {"vaskel_start_server", "vaskel_stop_server",
                                  "vaskel_open_browser", "vaskel_on_close"});
}

int LauncherApp::entry_command(ClientData data, Tcl_Interp*, int, Tcl_Obj* const*) {
  const Bound& bound = *static_cast<const Bound*>(data);
  bound.app->run_entry(*bound.entry);
  return TCL_OK;
}

void LauncherApp::run_from_window(void (LauncherApp::*action)(), const char* name) {
  for (const Bound& bound : bound_) {
    if (std::strcmp(bound.entry->name, name) != 0) continue;
    Entry entry = *bound.entry;
    entry.action = action;
    run_entry(test_entries_.emplace_back(entry));
    return;
  }
}

void LauncherApp::run_entry(const Entry& entry) {
  const bool check = entry.input == HeldWindow::Input::check;
  // The timer that called it has fired.
  if (entry.action == &LauncherApp::run_status_cycle) pending_check.clear();
  try {
    switch (held_.admit(entry.input, entry.button, [this, &entry] { run_entry(entry); })) {
      case HeldWindow::Verdict::run:
        break;
      case HeldWindow::Verdict::next_turn:
        schedule_next_check();
        return;
      case HeldWindow::Verdict::kept:
      case HeldWindow::Verdict::dropped:
        return;
    }
    held_.run(check ? kCheckBusyLookAfter : kBusyLookAfter, [this, &entry] {
      run_guarded([this, &entry] { (this->*entry.action)(); }, entry.name);
    });
  } catch (...) {
    // What fails in the hold itself, before or after the action, is reported like a
    // failure of the action; the next check is due whatever this one met, also when it
    // never began.
    if (check && pending_check.empty()) schedule_next_check();
    report_failure(std::current_exception(), entry.name);
  }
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
    held_.box("error", "ok", std::string("Falha inesperada em ") + name + ":\n" + failure);
  } catch (...) {
    // Not even the box could be shown: the window goes on all the same.
  }
  showing_failure = false;
}

void LauncherApp::on_close() {
  if (control_->project_server_runs()) {
    const std::string answer =
        held_.box("question", "yesno", "Deseja parar o sistema antes de fechar?");
    // A question no box could show has no answer: the window stays, the server with it,
    // rather than closing on a No the user never gave.
    if (answer != "yes" && answer != "no") return;
    if (answer == "yes") stop_server();
  }
  tcl_call(root, {"destroy", "."});
}
