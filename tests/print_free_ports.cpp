// Asks free_port (tests/test_support.h) for as many ports as its argument says, once a
// line comes on its standard input, prints them one a line and then "done", and holds
// them until its standard input ends.
#include <iostream>
#include <string>

#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: print_free_ports COUNT\n";
    return 2;
  }
  const int count = std::stoi(argv[1]);
  std::string line;
  std::getline(std::cin, line);
  for (int i = 0; i < count; ++i) std::cout << free_port() << '\n';
  std::cout << "done" << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
