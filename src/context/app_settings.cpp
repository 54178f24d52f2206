/*
 * Copies the context's name, identifier and default icon into web-view settings, and serves assets
 * through a lambda.
 */
#include "context/app_settings.hpp"

namespace velmora::context {

webview::AppSettings app_settings(std::shared_ptr<const ApplicationContext> context) {
  webview::AppSettings settings;
  settings.name = context->configuration.product_name;
  settings.identifier = context->configuration.identifier;
  settings.default_window_icon = webview::Icon{context->default_window_icon.rgba, context->default_window_icon.width,
                                               context->default_window_icon.height};
  // The lambda holds its own copy of the shared_ptr, so the context stays alive as long as the
  // callback does.
  settings.assets = [context](std::string_view key) { return context->assets->get(key); };
  return settings;
}

}  // namespace velmora::context
