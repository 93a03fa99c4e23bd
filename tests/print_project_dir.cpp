// Prints the project folder the launcher would find from this executable's place.
#include <cstdio>

#include "project/project.h"

int main() {
  std::printf("%s\n", path_text(find_project_dir()).c_str());
  return 0;
}
