#include <cstdio>
#include <cstdlib>

#include "main/launcher_main.hpp"

int main(int argc, char** argv) {
  const int code = velmora::main::launcher_main(argc, argv);
  // Threads of the shell are never joined and may still be working (a
  // backend start, a second stop); the process ends here without running
  // static destructors under them. A backend still running ends with its job.
  std::fflush(nullptr);
  std::quick_exit(code);
}
