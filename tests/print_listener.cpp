// Answers, for each port read from standard input (one a line), what the listener
// lookup says: the PID, "listening" for a listener whose process cannot be seen, or
// "none". One process for all of them, as the launcher's status checks are, so that
// each lookup may start from what the one before found.
#include <iostream>
#include <string>

#include "probes/listener.h"

int main() {
  int port = 0;
  while (std::cin >> port) {
    const auto listener = get_port_listener(port);
    if (listener.pid) {
      std::cout << *listener.pid << std::endl;
    } else {
      std::cout << (listener.listening ? "listening" : "none") << std::endl;
    }
  }
  return 0;
}
