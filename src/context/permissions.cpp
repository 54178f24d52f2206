/*
 * Builds the permission catalogue from the command lists and resolves a capability into a grant
 * table. Each command gets an "allow-" and a "deny-" rule. Module manifests also get a "default"
 * group made of the allow rules for their default commands. The "core" manifest's default group
 * refers to the modules' default groups. resolve_capability expands groups recursively into sets
 * of allowed and denied command identifiers, then pairs each identifier with the grants built from
 * the capability's origins, windows and web views.
 */
#include "context/permissions.hpp"

#include <set>

namespace velmora::context {

namespace {

// Underscores become hyphens: "set_title" yields the rules "allow-set-title" and "deny-set-title".
std::string rule_suffix(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// An allow rule and a deny rule for each command.
void add_rules(PermissionManifest& manifest, std::string_view command_name, const std::string& command_id) {
  std::string suffix = rule_suffix(command_name);
  PermissionRule allow{"allow-" + suffix, {command_id}, {}};
  PermissionRule deny{"deny-" + suffix, {}, {command_id}};
  // emplace keeps the first rule for an identifier, so a later command with the same suffix adds
  // nothing.
  manifest.rules.emplace(allow.identifier, allow);
  manifest.rules.emplace(deny.identifier, deny);
}

PermissionManifest module_manifest(const ModuleCommands& module) {
  PermissionManifest manifest;
  manifest.key = "core:" + std::string(module.module);
  PermissionGroup group{"default", "", {}};
  for (const auto& command : module.defaults) {
    add_rules(manifest, command.name, module_command_id(module.module, command.name));
    // Members are bare ids, so expand resolves them against this manifest's key.
    group.members.push_back("allow-" + rule_suffix(command.name));
  }
  for (const auto& command : module.others)
    add_rules(manifest, command.name, module_command_id(module.module, command.name));
  manifest.default_group = std::move(group);
  return manifest;
}

// Splits "<manifest>:<id>" at its last colon; a bare id belongs to the
// program's own manifest.
std::pair<std::string, std::string> split_reference(std::string_view reference) {
  // Splitting at the last colon turns "core:window:default" into manifest "core:window" and id
  // "default".
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(kAppManifest), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

struct Expansion {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

Result<void> expand(const PermissionCatalogue& catalogue, std::string_view reference,
                    const std::string& context_manifest, Expansion& out, int depth) {
  // Bounds the recursion, so a group that reaches itself fails instead of recursing without end.
  if (depth > 16) return fail("permission groups nest too deeply at \"" + std::string(reference) + "\"");
  // Inside a group, a bare id belongs to the group's own manifest. At top level the context is
  // empty, so a bare id such as "allow-notify-question" goes through split_reference to
  // kAppManifest.
  auto [manifest_key, id] = reference.find(':') == std::string_view::npos && !context_manifest.empty()
                                ? std::pair{context_manifest, std::string(reference)}
                                : split_reference(reference);
  auto manifest = catalogue.find(manifest_key);
  if (manifest == catalogue.end()) return fail("unknown permission \"" + std::string(reference) + "\"");
  const PermissionManifest& m = manifest->second;
  // Only a manifest's default group is expandable as a group; any other id must name one of its
  // rules.
  if (m.default_group && m.default_group->identifier == id) {
    for (const auto& member : m.default_group->members) TRY(expand(catalogue, member, m.key, out, depth + 1));
    return ok();
  }
  auto rule = m.rules.find(id);
  if (rule == m.rules.end()) return fail("unknown permission \"" + std::string(reference) + "\"");
  // Allowed and denied are collected separately; a command named by both kinds of rule appears in
  // both tables.
  out.allowed.insert(rule->second.commands_allowed.begin(), rule->second.commands_allowed.end());
  out.denied.insert(rule->second.commands_denied.begin(), rule->second.commands_denied.end());
  return ok();
}

}  // namespace

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;

  PermissionManifest own;
  own.key = std::string(kAppManifest);
  for (const auto& command : own_commands()) add_rules(own, command.name, std::string(command.name));
  catalogue.emplace(own.key, std::move(own));

  PermissionManifest core;
  core.key = std::string(kCoreManifest);
  core.default_group = PermissionGroup{
      "default",
      "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  catalogue.emplace(core.key, std::move(core));

  for (const auto& module : builtin_modules()) {
    PermissionManifest manifest = module_manifest(module);
    catalogue.emplace(manifest.key, std::move(manifest));
  }

  PermissionManifest window_state;
  window_state.key = std::string(kWindowStateModule);
  PermissionGroup group{"default", "", {}};
  for (const auto& command : window_state_commands()) {
    add_rules(window_state, command.name, module_command_id(kWindowStateModule, command.name));
    group.members.push_back("allow-" + rule_suffix(command.name));
  }
  window_state.default_group = std::move(group);
  catalogue.emplace(window_state.key, std::move(window_state));
  return catalogue;
}

Capability desktop_windows_capability() {
  Capability capability;
  capability.identifier = "desktop-windows";
  capability.windows = {"main", "startup-error"};
  capability.local = true;
  capability.remote_urls = {"http://127.0.0.1:*"};
  capability.permissions = {"core:default", "allow-notify-question"};
  return capability;
}

Result<GrantTable> resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability) {
  Expansion expansion;
  for (const auto& permission : capability.permissions) TRY(expand(catalogue, permission, "", expansion, 0));

  std::vector<CommandGrant> grants;
  // The local grant has an empty URL pattern, and one remote grant follows per URL pattern, so
  // this capability yields two grants: Local first, then Remote.
  if (capability.local) grants.push_back({CommandGrant::Origin::Local, "", capability.windows, capability.webviews});
  for (const auto& url : capability.remote_urls)
    grants.push_back({CommandGrant::Origin::Remote, url, capability.windows, capability.webviews});

  GrantTable table;
  // Every command receives its own copy of the same grant list.
  for (const auto& command : expansion.allowed) table.allowed.emplace(command, grants);
  for (const auto& command : expansion.denied) table.denied.emplace(command, grants);
  return table;
}

}  // namespace velmora::context
