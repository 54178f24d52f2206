#include "shell/control_watcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velmora::shell {

void watch_backend_control(webview::App, StartupReceiver receiver) {
  // For now the records are only drained, so that the backend's output
  // never piles up in the channel. Carrying out the update requests they
  // may hold ("apply" with a transaction, "install" with a setup program)
  // is the update driver's work and takes this place when it lands.
  while (receiver.receive()) {
  }
}

void start_control_watcher(const webview::App& app, StartupReceiver receiver) {
  try {
    std::thread(watch_backend_control, app, std::move(receiver)).detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
  }
}

}  // namespace velmora::shell
