// Runs the launcher's window on the project folder given first and takes the steps
// given after it, for the fault table: the buttons are invoked as a click invokes them
// (through Tcl, into the launcher), message boxes are printed instead of shown and
// answered Yes/OK, and faults are set in the fault shim when it is loaded. After a
// close that left the window up (a failure's box instead), the steps go on.
//
// Steps:
//   start | stop | browser | close   the action, as its button or the close request
//   wait:MS                          runs the event loop (the status checks) for MS ms
//   listening:MS                     runs it until the port answers, at most MS ms
//   fault:RULE                       sets the shim's rule ("{worker}" becomes the PID
//                                    after "worker " in the log); fault: clears it
//   sync                             prints "sync" and waits for a line on stdin
//   print                            prints the status and the buttons' states
//   descriptors                      prints "descriptors N", the descriptors it holds
//                                    on files (not pipes or sockets: Tcl makes its
//                                    notifier's pipe at its first wait, whenever that is)
// Each step prints "step NAME MS" with the milliseconds it took; at the end
// "faults N", the failures the shim made.
#include <dlfcn.h>
#include <tcl.h>
#include <tk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "launcher/launcher_app.h"
#include "probes/port_probe.h"
#include "probes/text.h"
#include "tests/test_support.h"
#include "tests/window_line.h"
#include "tk_runtime/tk_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

int print_box(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) {
  std::string title, message;
  for (int i = 1; i + 1 < objc; i += 2) {
    const std::string option = Tcl_GetString(objv[i]);
    if (option == "-title") title = Tcl_GetString(objv[i + 1]);
    if (option == "-message") message = Tcl_GetString(objv[i + 1]);
  }
  for (auto& c : message) {
    if (c == '\n') c = '|';
  }
  std::printf("box %s: %s\n", title.c_str(), message.c_str());
  std::fflush(stdout);
  Tcl_SetObjResult(interp, Tcl_NewStringObj("yes", -1));
  return TCL_OK;
}

// Runs the event loop as Tk_MainLoop does, waiting for events, for `ms` or until `port`
// answers.
void pump(int ms, int port = 0) {
  poll_until(
      [&] {
        Tcl_CreateTimerHandler(
            10, [](ClientData) {}, nullptr);
        Tcl_DoOneEvent(0);
        return port != 0 && is_port_open(port);
      },
      Clock::now() + std::chrono::milliseconds(ms));
}

int threads_running() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Starts Tcl's notifier thread, which Tcl makes at its first wait for events and needs
// from then on; a row that takes threads away comes after it, as the launcher's own
// actions come after Tk_MainLoop's first wait. Each Tcl_DoOneEvent that finds nothing
// to do has waited (for no time). Runs the events that are due.
bool start_notifier() {
  const int before = threads_running();
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
  }
  return poll_until(
      [&] {
        Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
        return threads_running() > before;
      },
      Clock::now() + std::chrono::seconds(30));
}

std::string worker_pid(const fs::path& project) {
  std::string pid;
  for (const auto& line : split_lines(read_file(project / "logs" / "server.log"))) {
    if (line.rfind("worker ", 0) == 0) pid = line.substr(7);
  }
  return pid;
}

void set_fault(std::string rule, const fs::path& project) {
  using SetFault = void (*)(const char*);
  const auto set = reinterpret_cast<SetFault>(dlsym(RTLD_DEFAULT, "fault_set"));
  if (set == nullptr) throw std::runtime_error("the fault shim is not loaded");
  if (const auto at = rule.find("{worker}"); at != std::string::npos) {
    rule.replace(at, 8, worker_pid(project));
  }
  set(rule.c_str());
}

long fault_hits() {
  using Hits = long (*)();
  const auto hits = reinterpret_cast<Hits>(dlsym(RTLD_DEFAULT, "fault_hits"));
  return hits != nullptr ? hits() : 0;
}

int descriptors_on_files() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with('/')) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path project = path_from_text(argv[1]);
  Tcl_FindExecutable(argv[0]);
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (!start_tcl_and_tk(interp)) {
    std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
    return 1;
  }
  Tcl_CreateObjCommand(interp, "tk_messageBox", print_box, nullptr, nullptr);
  try {
    LauncherApp app(interp, project_paths(project));
    if (!start_notifier()) {
      std::fprintf(stderr, "Tcl's notifier thread did not start\n");
      return 1;
    }
    pump(200);
    for (int i = 2; i < argc; ++i) {
      const std::string step = argv[i];
      const auto colon = step.find(':');
      const std::string name = step.substr(0, colon);
      const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
      const auto began = Clock::now();
      if (name == "start") tcl_call(interp, {".c.actions.start", "invoke"});
      if (name == "stop") tcl_call(interp, {".c.actions.stop", "invoke"});
      if (name == "browser") tcl_call(interp, {".c.actions.browser", "invoke"});
      if (name == "close") tcl_call(interp, {"vaskel_on_close"});
      if (name == "wait") pump(std::stoi(value));
      if (name == "listening") pump(std::stoi(value), app.port());
      if (name == "fault") set_fault(value, project);
      if (name == "sync") {
        std::printf("sync\n");
        std::string line;
        std::getline(std::cin, line);
      }
      if (name == "print") {
        std::printf("%s\n", window_line(interp).c_str());
      }
      if (name == "descriptors") std::printf("descriptors %d\n", descriptors_on_files());
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
      std::printf("step %s %lld\n", name.c_str(), static_cast<long long>(took));
      if (name == "close" && Tk_MainWindow(interp) == nullptr) break;
    }
  } catch (const std::invalid_argument&) {
    return 1;
  }
  std::printf("faults %ld\n", fault_hits());
  return 0;
}
