#pragma once
// The compiled context as the web-view application takes it.

#include <memory>

#include "context/context.hpp"
#include "webview/app.hpp"

namespace velmora::context {

// Name, identifier, default window icon and the embedded pages. The
// settings keep the context alive.
webview::AppSettings app_settings(std::shared_ptr<const ApplicationContext> context);

}  // namespace velmora::context
