#pragma once
// The program's entry once the runtime has started the process.

namespace velmora::main {

// Hands the process to the installer helper when the command line asks for
// it; otherwise runs the desktop: the start-up sequence, the application
// context built on its own 8 MiB thread, the application and its event loop.
// Gives the exit code; the fatal start-up failures give 101.
int launcher_main(int argc, char** argv);

}  // namespace velmora::main
