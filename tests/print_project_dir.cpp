// Prints the project folder the launcher would find from this executable's place.
#include <cstdio>

#include "project/project.h"

int main() {
  std::string error;
  const auto dir = find_project_dir(error);
  if (!dir) {
    std::printf("error: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", path_text(*dir).c_str());
  return 0;
}
