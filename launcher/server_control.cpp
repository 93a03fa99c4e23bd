#include "launcher/server_control.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/browser.h"
#include "probes/listener.h"
#include "probes/port_probe.h"
#include "probes/probe_waits.h"
#include "probes/server_match.h"
#include "probes/tool_run.h"

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
// A server that fails this soon after its launch has most likely never run: a missing
// package, a syntax error. Later ends are the user's own doing or the server's business.
constexpr auto kEarlyExitWindow = std::chrono::seconds(10);
// How long a process whose lookup hung is shown as another program's before it is
// looked up again.
constexpr auto kHungLookupPause = std::chrono::minutes(5);
constexpr int kWaiterAttempts = 30;
constexpr auto kWaiterPeriod = std::chrono::milliseconds(300);
// Work that waits by its nature (a connection's time limit, a stop's grace), on any
// system: the held window hands it to its worker.
constexpr bool kMayWait = true;

}  // namespace

ServerControl::ServerControl(HeldWindow& held, const ProjectPaths& paths, int port,
                             const EnvironmentCopy& environment)
    : held_(held),
      paths_(paths),
      environment_(environment),
      port_(port),
      url_("http://localhost:" + std::to_string(port)) {}

ServerControl::~ServerControl() {
  // A child left running keeps running; only our handles go.
  drop_run();
}

void ServerControl::drop_run() {
  if (own_.child) release_server_child(*own_.child);
  if (own_.log) close_log(*own_.log);
  own_ = OwnRun{};
}

void ServerControl::forget_other() { other_ = OtherServer{}; }

bool ServerControl::child_running() { return own_.child && !child_has_ended(*own_.child); }

bool ServerControl::project_server_runs() {
  return child_running() || (other_.pid && other_.is_project);
}

std::string ServerControl::project_dir_text() const { return path_text(paths_.PROJECT_DIR); }

void ServerControl::check_own_run() {
  if (!child_has_ended(*own_.child)) {
    // Without a waiter, the checks see whether the server came up.
    if (!own_.waiter && !own_.answered->load()) {
      bool answering = false;
      held_.work(kMayWait, [&] { answering = is_port_open(port_); });
      if (answering) own_.answered->store(true);
    }
    set_running_status();
    return;
  }
  const auto status = child_exit_status(*own_.child);
  // A server that answered on its port came up; its end, whoever made it, is no
  // failure to start. One that never answered failed, whatever its code.
  const bool never_came_up =
      std::chrono::steady_clock::now() - own_.launched_at <= kEarlyExitWindow &&
      !own_.answered->load();
  drop_run();
  set_stopped_status();
  if (never_came_up) {
    const std::string code = status ? std::to_string(*status) : "desconhecido";
    const std::string plainly =
        status == 0u ? " sem nunca atender na porta " + std::to_string(port_) : "";
    held_.box("error", "ok",
              "O sistema parou logo apos iniciar (codigo " + code + ")" + plainly +
                  ". Veja o log em:\n" + path_text(paths_.LOG_PATH));
  }
}

void ServerControl::refresh_status() {
  if (own_.child) {
    check_own_run();
    return;
  }
  PortListener listener;
  held_.work(listener_lookup_may_wait(), [&] { listener = get_port_listener(port_); });
  const auto& pid = listener.pid;
  if (!pid) {
    forget_other();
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
  if (pid != other_.pid || (!other_.known && now >= other_.ask_again_at)) {
    std::optional<bool> is_server;
    const std::string project_dir = project_dir_text();
    const long seen = *pid;
    held_.work(process_check_may_wait(),
               [&] { is_server = project_server_check(seen, project_dir); });
    const auto done = std::chrono::steady_clock::now();
    other_ =
        OtherServer{pid, is_server.value_or(false), is_server.has_value(),
                    !is_server && done - now >= kToolTimeLimit ? done + kHungLookupPause : done};
  }
  if (other_.is_project) {
    set_running_status();
  } else {
    set_external_port_status();
  }
}

void ServerControl::start_server() {
  std::error_code ec;
  const auto script = std::filesystem::status(paths_.RUN_PROD_PATH, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    held_.box("error", "ok",
              "Nao foi possivel iniciar o sistema:\n" + path_text(paths_.RUN_PROD_PATH) + ": " +
                  ec.message());
    return;
  }
  if (!std::filesystem::exists(script)) {
    held_.box("error", "ok", "Nao encontrei o arquivo run_prod.py em:\n" + project_dir_text());
    return;
  }
  bool answering = false;
  held_.work(kMayWait, [&] { answering = is_port_open(port_); });
  if (answering) {
    held_.box("info", "ok", "O sistema ja parece estar rodando nessa porta.");
    open_browser();
    return;
  }
  std::string error;
  if (!make_log_folder(paths_.LOG_DIR, error)) {
    held_.box("error", "ok",
              "Nao foi possivel iniciar o sistema:\n" + path_text(paths_.LOG_DIR) + ": " + error);
    return;
  }
  // Whatever fails before a child holds the log lets go of it: the file would stay
  // locked, and each later start would open another handle beside it.
  struct DropUnlessHeld {
    ServerControl& control;
    ~DropUnlessHeld() {
      if (!control.own_.child) control.drop_run();
    }
  } drop_unless_held{*this};
  // Made before the launch: a server must not run without it.
  own_.answered = std::make_shared<std::atomic<bool>>(false);
  own_.log = open_log_for_append(paths_.LOG_PATH, error);
  if (!own_.log) {
    held_.box("error", "ok",
              "Nao foi possivel iniciar o sistema:\n" + path_text(paths_.LOG_PATH) + ": " + error);
    return;
  }
  own_.child = launch_server_child(get_python_executable(paths_.PROJECT_DIR),
                                   {path_text(paths_.RUN_PROD_PATH)}, paths_.PROJECT_DIR, *own_.log,
                                   environment_, {"PYTHONIOENCODING", "utf-8"}, error);
  if (!own_.child) {
    drop_run();
    held_.box("error", "ok", "Nao foi possivel iniciar o sistema:\n" + error);
    return;
  }
  own_.launched_at = std::chrono::steady_clock::now();
  try {
    std::thread(open_when_ready, port_, url_, own_.answered).detach();
    own_.waiter = true;
  } catch (...) {
    // No waiter to be had, whatever the reason: the server runs all the same, the
    // checks see whether it came up, and Abrir navegador opens it.
  }
  refresh_status();
}

void ServerControl::open_when_ready(int port, std::string url,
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

void ServerControl::stop_server() {
  if (child_running()) {
    ServerChild& child = *own_.child;
    held_.work(kMayWait, [&child] { stop_server_child(child, kStopGrace); });
  } else if (other_.pid && other_.is_project) {
    const long known = *other_.pid;
    const std::string project_dir = project_dir_text();
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    bool outlived = false;
    held_.work(kMayWait, [&] {
      end_project_servers(known, project_dir, deadline);
      outlived = process_runs(known);
    });
    if (outlived) {
      // It stays known as this project's: asking again who it is would only hold the
      // window once more for the same answer.
      refresh_status();
      return;
    }
  } else {
    drop_run();
    refresh_status();
    return;
  }
  drop_run();
  forget_other();
  refresh_status();
}

void ServerControl::open_browser() { open_in_browser(url_); }
