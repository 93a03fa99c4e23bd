// Answers, for each port read from standard input (one a line), what the listener
// lookup says: the PID, "listening" for a listener whose process cannot be seen, or
// "none". One process for all of them, as the launcher's status checks are, so that
// each lookup may start from what the one before found.
//
// Where the fault shim is loaded (LD_PRELOAD), two more lines are taken:
//   fault RULE   sets the shim's rule (see fault_shim.c); "fault" alone clears it.
//                Answers "ok", or "no shim".
//   calls        answers how many calls the rule matched since it was set, and then
//                how many it made fail ("CALLS HITS").
#include <dlfcn.h>

#include <iostream>
#include <string>

#include "probes/listener.h"

namespace {

template <typename Function>
Function shim_function(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "fault" || line.starts_with("fault ")) {
      const auto set = shim_function<void (*)(const char*)>("fault_set");
      if (set != nullptr) set(line.size() > 6 ? line.c_str() + 6 : "");
      std::cout << (set != nullptr ? "ok" : "no shim") << std::endl;
      continue;
    }
    if (line == "calls") {
      const auto calls = shim_function<long (*)()>("fault_calls");
      const auto hits = shim_function<long (*)()>("fault_hits");
      std::cout << (calls != nullptr ? calls() : -1) << ' ' << (hits != nullptr ? hits() : -1)
                << std::endl;
      continue;
    }
    const auto listener = get_port_listener(std::stoi(line));
    if (listener.pid) {
      std::cout << *listener.pid << std::endl;
    } else {
      std::cout << (listener.listening ? "listening" : "none") << std::endl;
    }
  }
  return 0;
}
