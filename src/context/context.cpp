/*
 * Assembles the application context from compiled-in constants: configuration, the embedded asset
 * table, package identity, the permission catalogue, a command authority resolved from the single
 * capability, and the default window icon. generate_context throws std::logic_error when a
 * constant fails to parse or resolve. create_context_on_thread runs it on a dedicated large-stack
 * thread, catches every exception there, and turns a thread-start failure or a caught exception
 * into a Result error text.
 */
#include "context/context.hpp"

#include <exception>
#include <stdexcept>

#include "context/generated_assets.hpp"
#include "platform/basics/thread.hpp"

namespace velmora::context {

namespace {

// Versions here are fixed at build time, so a parse error means the constant itself is malformed
// and is thrown rather than returned.
SemanticVersion must_parse_version(std::string_view text) {
  auto v = parse_semantic_version(text);
  if (!v) throw std::logic_error("compiled version \"" + std::string(text) + "\": " + v.error());
  return *v;
}

}  // namespace

ApplicationContext generate_context(FrontendAssets assets) {
  ApplicationContext context;
  CompiledConfiguration& config = context.configuration;
  config.product_name = "Velmora AI";
  config.identifier = "ai.velmora.desktop";
  config.frontend_files = {"startup-error.html", "splash.html", "brand"};
  config.packaging_icons = {"icons/icon.ico", "brand/logo-transparent.png"};

  context.assets = std::make_shared<const FrontendAssets>(std::move(assets));

  context.package.name = config.product_name;
  context.package.version = must_parse_version("0.5.5");
  context.package.authors = "";
  context.package.description = "Desktop GUI for Zelko agent (WebKitGTK 4)";
  context.package.package_name = "zelko-agent";

  context.permissions = permission_catalogue();
  // The catalogue must already be stored, because the capability's permission names are expanded
  // against it.
  auto table = resolve_capability(context.permissions, desktop_windows_capability());
  if (!table) throw std::logic_error("compiled capability: " + table.error());
  auto authority = CommandAuthority::create(std::move(*table));
  if (!authority) throw std::logic_error("compiled grant table: " + authority.error());
  context.authority = std::make_shared<const CommandAuthority>(std::move(*authority));

  // The span covers width × height × 4 bytes, one RGBA quad per pixel; a 32×32 icon covers 4096
  // bytes.
  context.default_window_icon = {std::span(generated::kDefaultIconRgba, std::size_t(generated::kDefaultIconWidth) *
                                                                            generated::kDefaultIconHeight * 4),
                                 generated::kDefaultIconWidth, generated::kDefaultIconHeight};
  return context;
}

ApplicationContext context_thread_body(FrontendAssets assets) { return generate_context(std::move(assets)); }

Result<ApplicationContext> create_context_on_thread(FrontendAssets assets) {
  std::optional<ApplicationContext> built;
  std::string failure;
  // built and failure are written inside the thread and read only after run_thread_with_stack
  // returns.
  auto started = platform::run_thread_with_stack(kContextThreadStack, [&] {
    try {
      // Catching here keeps any exception from escaping the thread; its text leaves through
      // failure.
      built.emplace(context_thread_body(std::move(assets)));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!started) return fail("unable to create thread with 8MiB stack: " + started.error());
  // built is empty only when an exception was caught, so failure holds its text here.
  if (!built) return fail("generated application context failed during creation: " + failure);
  return std::move(*built);
}

}  // namespace velmora::context
