/*
 * Gives each base-folder kind a number and a name and resolves it to an absolute path on Linux. A
 * kind's path comes from an XDG variable holding an absolute path, else a fixed folder below
 * $HOME, or from the XDG_<key>_DIR lines of user-dirs.dirs inside the config folder. The App kinds
 * add the application's identifier below their base folder, and Resource comes from the caller's
 * context. Every failure is a message text, and Temp alone always yields a path.
 */
#include "shell/base_directories.hpp"

#include <sstream>
#include <utility>
#include <vector>

#include "platform/basics/environment.hpp"
#include "platform/files/whole_file.hpp"
#include "shell/path_operations.hpp"

namespace velmora::shell {

namespace {

// user-dirs.dirs names a handful of folders in a few lines.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

// Searched one entry at a time both ways, from a number and from a kind, so each kind needs one
// entry here to be found.
constexpr std::pair<BaseDirectory, std::string_view> kNames[] = {
    {BaseDirectory::Audio, "Audio"},
    {BaseDirectory::Cache, "Cache"},
    {BaseDirectory::Config, "Config"},
    {BaseDirectory::Data, "Data"},
    {BaseDirectory::LocalData, "LocalData"},
    {BaseDirectory::Document, "Document"},
    {BaseDirectory::Download, "Download"},
    {BaseDirectory::Picture, "Picture"},
    {BaseDirectory::Public, "Public"},
    {BaseDirectory::Video, "Video"},
    {BaseDirectory::Resource, "Resource"},
    {BaseDirectory::Temp, "Temp"},
    {BaseDirectory::AppConfig, "AppConfig"},
    {BaseDirectory::AppData, "AppData"},
    {BaseDirectory::AppLocalData, "AppLocalData"},
    {BaseDirectory::AppCache, "AppCache"},
    {BaseDirectory::AppLog, "AppLog"},
    {BaseDirectory::Desktop, "Desktop"},
    {BaseDirectory::Executable, "Executable"},
    {BaseDirectory::Font, "Font"},
    {BaseDirectory::Home, "Home"},
    {BaseDirectory::Runtime, "Runtime"},
    {BaseDirectory::Template, "Template"},
};

Result<std::string> home() {
  auto value = platform::env_var("HOME");
  // A relative $HOME fails as well, with the same text as an unset one.
  if (!value || !path_is_absolute(*value)) return fail("the home folder is unknown ($HOME is not set)");
  return normalize_path(*value);
}

// $variable when it holds an absolute path, else `fallback` below $HOME.
Result<std::string> xdg_base(std::string_view variable, std::string_view fallback) {
  auto value = platform::env_var(variable);
  // A relative value is ignored: with XDG_CACHE_HOME unset or relative and HOME=/home/u, the
  // result joins /home/u and .cache.
  if (value && path_is_absolute(*value)) return normalize_path(*value);
  return join_paths({TRY(home()), std::string(fallback)});
}

// The value of XDG_<key>_DIR in user-dirs.dirs: "$HOME/..." or an absolute
// path, in double quotes.
Result<std::string> user_dir(std::string_view key) {
  const std::string config = TRY(xdg_base("XDG_CONFIG_HOME", ".config"));
  const std::string missing = "this desktop names no " + std::string(key) + " folder";
  // A missing, unreadable or oversized file reports the folder as unnamed.
  auto text = platform::read_small_file(join_paths({config, "user-dirs.dirs"}), kUserDirsLimit);
  if (!text) return fail(missing);
  const std::string wanted = "XDG_" + std::string(key) + "_DIR=";
  std::istringstream lines(*text);
  std::optional<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(wanted)) continue;
    l.remove_prefix(wanted.size());
    // The value must open with a double quote; a line without a closing quote is skipped.
    if (l.size() < 2 || l.front() != '"') continue;
    auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    found = std::string(l.substr(1, close - 1));  // the last entry wins
  }
  if (!found) return fail(missing);
  if (*found == "$HOME" || found->starts_with("$HOME/"))
    return join_paths({TRY(home()), found->substr(5 + (found->size() > 5))});
  if (path_is_absolute(*found)) return normalize_path(*found);
  // Relative values and forms such as "$HOMEX" end here.
  return fail(missing);
}

}  // namespace

std::optional<BaseDirectory> base_directory_from_number(std::uint64_t number) {
  // Matches the kind's underlying value, so a number not in the table gives none.
  for (const auto& [directory, name] : kNames)
    if (std::uint64_t(directory) == number) return directory;
  return std::nullopt;
}

std::string_view base_directory_name(BaseDirectory directory) {
  for (const auto& [d, name] : kNames)
    if (d == directory) return name;
  return "unknown";
}

Result<std::string> resolve_base_directory(BaseDirectory directory, const BaseDirectoryContext& context) {
  auto below = [&](Result<std::string> base, std::vector<std::string> parts) -> Result<std::string> {
    // A failed base passes through unchanged, so its message reaches the caller.
    if (!base) return base;
    parts.insert(parts.begin(), *base);
    return join_paths(parts);
  };
  using B = BaseDirectory;
  switch (directory) {
    case B::Audio: return user_dir("MUSIC");
    case B::Cache: return xdg_base("XDG_CACHE_HOME", ".cache");
    case B::Config: return xdg_base("XDG_CONFIG_HOME", ".config");
    case B::Data:
    // Data and LocalData resolve to the same folder.
    case B::LocalData: return xdg_base("XDG_DATA_HOME", ".local/share");
    case B::Document: return user_dir("DOCUMENTS");
    case B::Download: return user_dir("DOWNLOAD");
    case B::Picture: return user_dir("PICTURES");
    case B::Public: return user_dir("PUBLICSHARE");
    case B::Video: return user_dir("VIDEOS");
    case B::Resource:
      if (!context.resource_dir) return fail("the application's resource folder is unknown");
      return normalize_path(context.resource_dir->string());
    case B::Temp: {
      auto value = platform::env_var("TMPDIR");
      // Never fails: an unset or relative $TMPDIR falls back to /tmp.
      return value && path_is_absolute(*value) ? normalize_path(*value) : std::string("/tmp");
    }
    case B::AppConfig: return below(xdg_base("XDG_CONFIG_HOME", ".config"), {context.identifier});
    case B::AppData:
    case B::AppLocalData: return below(xdg_base("XDG_DATA_HOME", ".local/share"), {context.identifier});
    case B::AppCache: return below(xdg_base("XDG_CACHE_HOME", ".cache"), {context.identifier});
    // Logs sit below the config folder: with XDG_CONFIG_HOME=/c and identifier "x" the result
    // joins /c, x and logs.
    case B::AppLog: return below(xdg_base("XDG_CONFIG_HOME", ".config"), {context.identifier, "logs"});
    case B::Desktop: return user_dir("DESKTOP");
    case B::Executable: return xdg_base("XDG_BIN_HOME", ".local/bin");
    case B::Font: return below(xdg_base("XDG_DATA_HOME", ".local/share"), {"fonts"});
    case B::Home: return home();
    case B::Runtime: {
      auto value = platform::env_var("XDG_RUNTIME_DIR");
      // No fallback below $HOME: without an absolute $XDG_RUNTIME_DIR the runtime folder fails.
      if (!value || !path_is_absolute(*value)) return fail("this desktop has no runtime folder ($XDG_RUNTIME_DIR)");
      return normalize_path(*value);
    }
    case B::Template: return user_dir("TEMPLATES");
  }
  // Reached only by a value that matches no case above.
  return fail("unknown base folder");
}

}  // namespace velmora::shell
