/*
 * Builds the backend host from the app's resource folder and from the shared launcher state.
 */
#include "shell/launcher_state.hpp"

namespace velmora::shell {

backend::BackendHost backend_host(const webview::App& app, const std::shared_ptr<LauncherState>& state) {
  backend::BackendHost host;
  if (auto dir = app.resource_dir()) host.resource_dir = *dir;
  // Both callbacks capture the state's shared_ptr, which keeps it alive, and read the updater
  // context only under its lock; a failed lock is returned as their error.
  host.has_update_context = [state]() -> Result<bool> {
    auto lock = TRY(state->updater.lock());
    return *lock != nullptr;
  };
  host.describe_update_context = [state]() -> Result<std::optional<std::string>> {
    auto lock = TRY(state->updater.lock());
    if (!*lock) return std::optional<std::string>();
    return std::optional<std::string>(TRY(update::describe_update_context(**lock)));
  };
  return host;
}

}  // namespace velmora::shell
