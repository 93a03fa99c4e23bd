// The server's side of the window: the status rules, start, stop, open, and the browser
// waiter. The one writer of what the launcher knows of servers: its own run and the
// other server it last saw on the port, each a small record reset in one place. The
// checks and actions below run events: the held window's while their work runs on its
// worker, and a box's while it waits for the user (held_window.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "launcher/held_window.h"
#include "launcher/server_child.h"
#include "probes/server_match.h"
#include "project/project.h"

class ServerControl {
 public:
  // `environment` is what the server gets.
  ServerControl(HeldWindow& held, const ProjectPaths& paths, int port,
                const EnvironmentCopy& environment);
  ~ServerControl();
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // One status check: shows the display of what runs on the port.
  void refresh_status();
  void start_server();
  void stop_server();
  void open_browser();
  // Whether a server of this project runs, as far as the launcher knows: its own, or
  // another that the status check recognised.
  bool project_server_runs();

  // The browser waiter's body. It gets copies of the port and address, so it outlives
  // the window safely; it sets `answered` (when given) once the port answers.
  static void open_when_ready(int port, std::string url,
                              std::shared_ptr<std::atomic<bool>> answered = nullptr);

  void set_stopped_status() { held_.show(ServerDisplay::stopped); }
  void set_running_status() { held_.show(ServerDisplay::running); }
  void set_external_port_status() { held_.show(ServerDisplay::port_taken); }

  int port() const { return port_; }
  const std::string& url() const { return url_; }

 private:
  // The server this launcher started, from its launch until a stop or a check drops it.
  struct OwnRun {
    std::optional<ServerChild> child;
    std::optional<LogFile> log;  // open exactly while the child is held
    std::chrono::steady_clock::time_point launched_at;
    // Whether its port has answered: set by its browser waiter, or by the checks when
    // it has none.
    std::shared_ptr<std::atomic<bool>> answered;
    bool waiter = false;
  };
  // The last process seen listening on the port while no child was held.
  struct OtherServer {
    std::optional<long> pid;
    bool is_project = false;
    bool known = false;  // whether that answer came from a lookup that could tell
    std::chrono::steady_clock::time_point ask_again_at;  // when to ask again, if not
  };

  void drop_run();
  void forget_other();
  void check_own_run();
  bool child_running();
  std::string project_dir_text() const;

  HeldWindow& held_;
  const ProjectPaths& paths_;
  const EnvironmentCopy& environment_;
  const ProjectFolder folder_;  // resolved once: the recognition compares against it
  const int port_;
  const std::string url_;
  OwnRun own_;
  OtherServer other_;
};
