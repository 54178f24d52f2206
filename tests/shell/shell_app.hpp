#pragma once
// The application as the shell's GUI tests start it: the compiled context
// (pages, icon) with a resource folder of the test's own and no data kept on
// disk.

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "context/app_settings.hpp"
#include "context/context.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

inline webview::App make_shell_app(const std::filesystem::path& resource_dir) {
  auto context = context::create_context_on_thread(context::frontend_assets());
  if (!context) throw std::runtime_error(context.error());
  auto settings = context::app_settings(std::make_shared<const context::ApplicationContext>(std::move(*context)));
  settings.resource_dir = resource_dir;
  settings.ephemeral = true;
  auto app = webview::App::create(std::move(settings));
  if (!app) throw std::runtime_error(app.error());
  return *app;
}

}  // namespace velmora::shell
