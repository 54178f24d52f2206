#pragma once
// The command permissions compiled into the program: one manifest per module
// of built-in commands (and one for the program's own command), all made
// from the command list, the one
// capability that grants them, and the grant table it resolves into.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/command_list.hpp"
#include "core/result.hpp"

namespace velmora::context {

// Manifest key of the program's own commands.
inline constexpr std::string_view kAppManifest = "__app-acl__";
// Manifest key of the bundle of the modules' default groups.
inline constexpr std::string_view kCoreManifest = "core";

struct PermissionRule {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Rule or group identifiers; "<manifest>:<id>" names one of another
  // manifest.
  std::vector<std::string> members;
};

struct PermissionManifest {
  // "core:window" for a built-in module; kAppManifest, kCoreManifest,
  // "window-state".
  std::string key;
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionRule> rules;
};

// By manifest key, ascending.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // glob patterns of window labels
  std::vector<std::string> webviews;     // glob patterns of web-view labels
  bool local = false;                    // the program's own pages
  std::vector<std::string> remote_urls;  // URL patterns
  // "<manifest>:<id>" or, for the program's own manifest, a bare id.
  std::vector<std::string> permissions;
};

struct CommandGrant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::string url_pattern;  // remote only
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct GrantTable {
  // By command identifier, ascending bytewise.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

// The twelve manifests.
PermissionCatalogue permission_catalogue();

// The one capability, "desktop-windows".
Capability desktop_windows_capability();

// Expands the capability's permissions (groups recursively, rules by
// identifier) into the grant table. Errors name a permission that the
// catalogue does not hold.
Result<GrantTable> resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability);

}  // namespace velmora::context
