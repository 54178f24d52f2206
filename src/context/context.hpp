#pragma once
// The application context compiled into the program: identity, settings,
// the embedded page table and the default window icon. Built once, on a
// thread of its own, before the event loop starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/command_authority.hpp"
#include "context/frontend_assets.hpp"
#include "context/permissions.hpp"
#include "context/semantic_version.hpp"
#include "core/result.hpp"

namespace velmora::context {

struct CompiledConfiguration {
  std::string product_name;
  std::string identifier;
  // Not set: the version the application reports is the package identity's.
  std::optional<std::string> version;
  std::optional<std::string> main_binary_name;
  // No content-security policy, for development as for release.
  std::optional<std::string> content_security_policy;
  bool freeze_prototype = false;
  bool isolation_frame = false;
  bool file_access_protocol = false;
  std::vector<std::string> file_access_paths;
  bool global_script_object = false;
  std::optional<std::string> development_url;
  // Front-end files in this order: files at the asset root, and folders
  // whose contents go to the root.
  std::vector<std::string> frontend_files;
  std::vector<std::string> packaging_icons;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // refers to read-only data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ApplicationContext {
  CompiledConfiguration configuration;
  std::shared_ptr<const FrontendAssets> assets;
  WindowIcon default_window_icon;
  std::optional<WindowIcon> application_icon;  // none
  PackageIdentity package;
  // The manifests of the commands, and the authority made from the one
  // capability's grant table.
  PermissionCatalogue permissions;
  std::shared_ptr<const CommandAuthority> authority;
};

// Builds the context from constants. A constant that does not parse is a
// programming error: it throws std::logic_error.
ApplicationContext generate_context(FrontendAssets assets);

// The body of the context-creation thread.
ApplicationContext context_thread_body(FrontendAssets assets);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs context_thread_body on a thread with an 8 MiB stack and joins it.
// Errors: "unable to create thread with 8MiB stack: " and the system's text,
// or "generated application context failed during creation: " and the cause.
Result<ApplicationContext> create_context_on_thread(FrontendAssets assets);

}  // namespace velmora::context
