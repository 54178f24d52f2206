// The compiled command permissions: manifests, the resolved grant table and
// the check that every page call goes through.

#include <gtest/gtest.h>

#include <set>

#include "context/command_authority.hpp"
#include "context/command_list.hpp"
#include "context/context.hpp"
#include "context/permissions.hpp"
#include "webview/app.hpp"

namespace velmora::context {
namespace {

// The keys must come out in this order. This is byte order, where "__app-acl__" sorts first
// because '_' is below the lower-case letters. Every rule names one command, and the rule counts
// add up to the total checked below.
TEST(Permissions, ManifestsHoldAnAllowAndADenyRulePerCommandAndTheDefaultGroups) {
  const PermissionCatalogue catalogue = permission_catalogue();
  struct Case {
    std::string key;
    std::size_t rules;
    std::optional<std::size_t> default_members;
  };
  const std::vector<Case> cases{
      {"__app-acl__", 2, std::nullopt},
      {"core", 0, 9},
      {"core:app", 30, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 156, 28},
      {"window-state", 6, 3},
  };
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : catalogue) keys.push_back(key);
  std::vector<std::string> expected_keys;
  for (const auto& c : cases) expected_keys.push_back(c.key);
  EXPECT_EQ(keys, expected_keys);

  std::size_t all_rules = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // at throws for a missing key, so a catalogue without one of these keys fails here.
    const PermissionManifest& m = catalogue.at(c.key);
    EXPECT_EQ(m.rules.size(), c.rules);
    all_rules += m.rules.size();
    // The ASSERT keeps the optional default group from being read when it is absent.
    ASSERT_EQ(m.default_group.has_value(), c.default_members.has_value());
    if (m.default_group) {
      EXPECT_EQ(m.default_group->identifier, "default");
      EXPECT_EQ(m.default_group->description, "");
      EXPECT_EQ(m.default_group->members.size(), *c.default_members);
    }
    for (const auto& [id, rule] : m.rules) {
      // One command per rule, allowed by "allow-…" and denied by "deny-…".
      EXPECT_EQ(rule.identifier, id);
      bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
      EXPECT_EQ(rule.commands_allowed.size(), allow ? 1u : 0u) << id;
      EXPECT_EQ(rule.commands_denied.size(), allow ? 0u : 1u) << id;
      const std::string& command = allow ? rule.commands_allowed[0] : rule.commands_denied[0];
      // The command name is the part after '|', or the whole command when there is none.
      // Underscores become hyphens, so plugin:window|set_title must belong to allow-set-title or
      // deny-set-title.
      std::string name = command.substr(command.find('|') == std::string::npos ? 0 : command.find('|') + 1);
      for (char& ch : name)
        if (ch == '_') ch = '-';
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + name);
    }
  }
  // 2 + 0 + 30 + 8 + 10 + 44 + 16 + 2 + 24 + 36 + 156 + 6 = 334.
  EXPECT_EQ(all_rules, 334u);
  EXPECT_EQ(catalogue.at("__app-acl__").rules.at("allow-notify-question").commands_allowed,
            std::vector<std::string>{"notify_question"});
  // The core default group is made of the nine module default groups, in this order.
  EXPECT_EQ(catalogue.at("core").default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(Permissions, TheCapabilityResolvesToTheDefaultSetsAndTheQuestionCommandForTwoWindows) {
  auto table = resolve_capability(permission_catalogue(), desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->allowed.size(), 93u);
  EXPECT_TRUE(table->denied.empty());
  const std::vector<CommandGrant> grants{
      {CommandGrant::Origin::Local, "", {"main", "startup-error"}, {}},
      {CommandGrant::Origin::Remote, "http://127.0.0.1:*", {"main", "startup-error"}, {}},
  };
  std::map<std::string, std::size_t> per_module;
  for (const auto& [command, g] : table->allowed) {
    EXPECT_EQ(g, grants) << command;
    auto bar = command.find('|');
    // Groups commands by the part before '|'; a command without a bar, such as notify_question,
    // counts as its own module.
    per_module[bar == std::string::npos ? command : command.substr(0, bar)]++;
  }
  EXPECT_EQ(per_module, (std::map<std::string, std::size_t>{{"notify_question", 1},
                                                            {"plugin:app", 8},
                                                            {"plugin:event", 4},
                                                            {"plugin:image", 5},
                                                            {"plugin:menu", 22},
                                                            {"plugin:path", 8},
                                                            {"plugin:resources", 1},
                                                            {"plugin:tray", 12},
                                                            {"plugin:webview", 4},
                                                            {"plugin:window", 28}}));
  // Queries and the two toggles, nothing that moves, retitles, closes or
  // creates a window.
  for (const char* granted : {"plugin:window|title", "plugin:window|internal_toggle_maximize",
                              "plugin:webview|internal_toggle_devtools", "plugin:app|version"})
    EXPECT_TRUE(table->allowed.contains(granted)) << granted;
  // These commands exist in the catalogue but are outside the default groups, so the capability
  // must not reach them.
  for (const char* refused :
       {"plugin:window|set_title", "plugin:window|close", "plugin:window|create",
        "plugin:webview|create_webview_window", "plugin:app|app_hide", "plugin:window-state|save_window_state"})
    EXPECT_FALSE(table->allowed.contains(refused)) << refused;
}

// The command list is the one source of command names: the catalogue holds
// exactly its commands, every granted command is in it, and every command it
// marks as handled is granted.
TEST(CommandList, TheCatalogueIsMadeOfTheListAndEveryHandledCommandIsGranted) {
  const std::set<std::string> listed = listed_command_ids();
  std::set<std::string> catalogued;
  for (const auto& [key, manifest] : permission_catalogue())
    for (const auto& [id, rule] : manifest.rules) {
      catalogued.insert(rule.commands_allowed.begin(), rule.commands_allowed.end());
      catalogued.insert(rule.commands_denied.begin(), rule.commands_denied.end());
    }
  // The catalogue must hold exactly the listed commands, with none missing and none extra.
  EXPECT_EQ(catalogued, listed);

  auto table = resolve_capability(permission_catalogue(), desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  for (const auto& [command, grants] : table->allowed) EXPECT_TRUE(listed.contains(command)) << command;
  const std::set<std::string> handled = handled_command_ids();
  EXPECT_FALSE(handled.empty());
  // A handled command that was not granted could never be called from a page, so each one must
  // appear in the table.
  for (const auto& command : handled) EXPECT_TRUE(table->allowed.contains(command)) << command;
  EXPECT_TRUE(handled.contains(std::string(kNotifyQuestionCommand)));
}

// Each unknown name must be refused with its exact text, whether it is a missing group, a missing
// bare rule or a missing rule in a known module.
TEST(Permissions, UnknownPermissionsInACapabilityAreErrors) {
  const PermissionCatalogue catalogue = permission_catalogue();
  for (const char* permission : {"core:nothing:default", "allow-no-such", "core:window:allow-nothing"}) {
    Capability capability = desktop_windows_capability();
    capability.permissions = {permission};
    auto table = resolve_capability(catalogue, capability);
    ASSERT_FALSE(table) << permission;
    EXPECT_EQ(table.error(), "unknown permission \"" + std::string(permission) + "\"");
  }
  // The plug-in's own default group reaches its three commands when named.
  Capability capability = desktop_windows_capability();
  capability.permissions = {"window-state:default"};
  auto table = resolve_capability(catalogue, capability);
  ASSERT_TRUE(table) << table.error();
  // Three commands match window-state's default group, which has three members.
  EXPECT_EQ(table->allowed.size(), 3u);
}

// A glob must match the whole label, case-sensitively. Here '*' matches any run of characters,
// including none, and '?' matches exactly one.
TEST(Permissions, GlobsMatchWholeLabels) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases{
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"startup-error", "startup-error", true},
      {"workspace-popout-*", "workspace-popout-", true},
      {"workspace-popout-*", "workspace-popout-17", true},
      {"*", "", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*-error", "startup-error", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(Permissions, TheRemotePatternTakesHttpOnTheLiteralLoopbackAtAnyPortAndPath) {
  auto pattern = UrlPattern::parse("http://127.0.0.1:*");
  ASSERT_TRUE(pattern) << pattern.error();
  struct Case {
    std::string url;
    bool match;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:49152/", true},
      {"http://127.0.0.1:1/deep/path?q=1#frag", true},
      {"http://127.0.0.1/", true},     // the default port
      {"http://127.0.0.1:80/", true},  // written out, still the default
      {"HTTP://127.0.0.1:8080", true},
      {"http://0x7f.0.0.1:8080/", true},  // the same address, as parsed
      {"https://127.0.0.1:8080/", false},
      {"http://localhost:8080/", false},
      {"http://127.0.0.2:8080/", false},
      {"http://[::1]:8080/", false},
      {"ws://127.0.0.1:8080/", false},
      {"http://127.0.0.1.example:8080/", false},
      {"http://user:pw@127.0.0.1:8080/", true},
  };
  for (const auto& c : cases) {
    auto url = base::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.match) << c.url;
  }
  // Parts that a pattern gives are matched.
  auto narrow = UrlPattern::parse("https://*.example.org:443/api/*?x=*#top");
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_TRUE(narrow->matches(*base::parse_url("https://a.example.org/api/v1?x=2#top")));
  EXPECT_FALSE(narrow->matches(*base::parse_url("https://a.example.org/api/v1?x=2")));
  EXPECT_FALSE(narrow->matches(*base::parse_url("https://a.example.org/web/?x=2#top")));
  // A pattern without a scheme, with an empty host or with a non-numeric port is refused at parse
  // time.
  for (const char* bad : {"127.0.0.1:*", "http://:80", "http://host:8x"}) EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
}

// Runs each call through the authority built into the context. A command passes only if it is
// granted, comes from one of the two named windows, and has a local or loopback origin. A missing
// origin header and the literal origin "null" are both refused.
TEST(Permissions, TheAuthorityAllowsTheGrantedCommandsOnlyToTheTwoWindowsFromLocalOrLoopbackPages) {
  ApplicationContext context = generate_context(frontend_assets());
  ASSERT_TRUE(context.authority);
  const CommandAuthority& authority = *context.authority;
  const std::string local(webview::kLocalOrigin);
  struct Case {
    std::string command;
    std::string window;
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"notify_question", "main", "http://127.0.0.1:43121", true},
      {"plugin:window|title", "main", "http://127.0.0.1:43121", true},
      {"notify_question", "main", local, true},
      {"notify_question", "startup-error", local, true},
      {"plugin:app|version", "startup-error", "http://127.0.0.1:9", true},
      {"notify_question", "workspace-popout-0", "http://127.0.0.1:43121", false},
      {"plugin:window|title", "workspace-popout-3", local, false},
      {"notify_question", "Main", "http://127.0.0.1:43121", false},
      {"notify_question", "main", "http://localhost:43121", false},
      {"notify_question", "main", "https://127.0.0.1:43121", false},
      {"notify_question", "main", "http://127.0.0.2:43121", false},
      {"notify_question", "main", "frame://localhost", false},
      {"notify_question", "main", "null", false},
      {"notify_question", "main", std::nullopt, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:window-state|restore_state", "main", local, false},
      {"no_such_command", "main", local, false},
  };
  for (const auto& c : cases) {
    auto origin = call_origin_from_header(c.origin, local);
    // The same label is given as both the window and the web-view label, so the web-view patterns
    // cannot grant on their own here.
    auto checked = authority.check(c.command, c.window, c.window, origin);
    EXPECT_EQ(bool(checked), c.allowed) << c.command << " in " << c.window << " from " << c.origin.value_or("-");
    if (!checked) {
      // Every refusal carries the same fixed message pattern, whatever the reason.
      EXPECT_EQ(checked.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

// Builds a table by hand. Command x is granted and denied with the same entries, so the denial
// decides. Command y's grant names no window and only the web-view pattern view-*.
TEST(Permissions, DeniedEntriesWinOverGrants) {
  GrantTable table;
  const std::vector<CommandGrant> both{{CommandGrant::Origin::Local, "", {"main"}, {}}};
  table.allowed["x"] = both;
  table.denied["x"] = both;
  table.allowed["y"] = {{CommandGrant::Origin::Local, "", {}, {"view-*"}}};
  auto authority = CommandAuthority::create(table);
  ASSERT_TRUE(authority) << authority.error();
  // CallOrigin::local() stands for a local page without going through a header.
  EXPECT_FALSE(authority->check("x", "main", "main", CallOrigin::local()));
  // A web-view pattern grants on its own.
  EXPECT_TRUE(authority->check("y", "other", "view-1", CallOrigin::local()));
  // With the labels swapped, the web-view label "other" fails view-*. The window label "view-1" is
  // not on y's empty window list, so the call is refused.
  EXPECT_FALSE(authority->check("y", "view-1", "other", CallOrigin::local()));

  // A remote grant whose pattern does not parse makes creating the whole authority fail.
  table.allowed["z"] = {{CommandGrant::Origin::Remote, "no pattern", {"main"}, {}}};
  EXPECT_FALSE(CommandAuthority::create(table));
}

}  // namespace
}  // namespace velmora::context
