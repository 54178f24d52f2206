#pragma once
// The reader of a running backend's later stdout records.

#include "backend/startup_pipe.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

// Consumes the records of one backend until its stdout closes.
void watch_backend_control(webview::App app, backend::StartupReceiver receiver);

// Runs watch_backend_control on a thread of its own (never joined). Called
// only after the backend is stored in the launcher state.
void start_control_watcher(const webview::App& app, backend::StartupReceiver receiver);

}  // namespace velmora::shell
