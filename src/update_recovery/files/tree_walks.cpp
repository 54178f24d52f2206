#include "update_recovery/files/tree_walks.hpp"

#include <array>

#include "base/json/accessors.hpp"
#include "base/text/unicode_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/files/files.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/parallel_checks.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {
namespace {

using platform::EntryKind;
using platform::UniqueFd;

// Threads that hash the files a walk found; the tree lies on one local disk,
// where more readers than this only add contention.
constexpr std::size_t kCheckThreads = 8;

constexpr std::string_view kPython = "python/";
constexpr std::string_view kCacheFolder = "/__pycache__";
constexpr std::array<std::string_view, 3> kCacheSuffixes = {".cpython-312.pyc", ".cpython-312.opt-1.pyc",
                                                            ".cpython-312.opt-2.pyc"};

std::string reparse_refusal(const std::filesystem::path& path) {
  return "Reparse update path: " + platform::display_path(path);
}

// Whether some signed path lies inside the folder `relative`.
bool signs_below(const SignedMap& signed_files, std::string_view relative) {
  const std::string prefix = std::string(relative) + "/";
  auto it = signed_files.lower_bound(prefix);
  return it != signed_files.end() && it->first.starts_with(prefix);
}

// A path below "python/" with at least one byte after it.
bool python_part(std::string_view text) { return text.size() >= kPython.size() && text.starts_with(kPython); }

// The parent part of a cache folder path ("python/Lib" of
// "python/Lib/__pycache__"), when the path is one.
std::optional<std::string_view> cache_folder_parent(std::string_view relative) {
  if (!relative.ends_with(kCacheFolder)) return std::nullopt;
  const std::string_view parent = relative.substr(0, relative.size() - kCacheFolder.size());
  if (!python_part(parent)) return std::nullopt;
  return parent;
}

// The signed source a cache file path stands for, when the path is one.
std::optional<std::string> cache_file_source(std::string_view relative) {
  const auto parts = split_at_pycache(relative);
  if (!parts || !python_part(parts->first)) return std::nullopt;
  for (std::string_view suffix : kCacheSuffixes) {
    if (!parts->second.ends_with(suffix)) continue;
    const std::string_view stem = parts->second.substr(0, parts->second.size() - suffix.size());
    if (stem.empty() || stem.find('/') != std::string_view::npos) return std::nullopt;
    std::string source(parts->first);
    source += '/';
    source += stem;
    source += ".py";
    return source;
  }
  return std::nullopt;
}

// A signed ".py" directly in the folder `parent` (recovery), or anywhere
// below it (legacy).
bool signs_python_source(const SignedMap& signed_files, std::string_view parent, bool directly) {
  const std::string prefix = std::string(parent) + "/";
  for (auto it = signed_files.lower_bound(prefix); it != signed_files.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (!rest.ends_with(".py")) continue;
    if (!directly || rest.find('/') == std::string_view::npos) return true;
  }
  return false;
}

enum class WalkKind { recovery, legacy };

// A file the walk found where a signed file belongs (or the signed source of
// a cache file): its bytes are checked once the walk has ended, on several
// threads, in the order the walk met them.
struct FileCheck {
  std::filesystem::path relative;  // below the walk's root
  const JsonValue* entry = nullptr;
};

struct Walk {
  WalkKind kind;
  const std::filesystem::path& root;
  const SignedMap& signed_files;
  std::uint64_t device = 0;
  std::uint64_t mount_id = 0;
  std::set<std::string>* seen = nullptr;      // recovery
  std::set<std::string>* verified = nullptr;  // recovery
  std::vector<std::string>* cache = nullptr;  // recovery
  std::set<std::string>* found = nullptr;     // legacy
  std::vector<FileCheck> checks = {};         // in the order met
};

// Queues the check of the signed file at the path text `relative`.
Result<void> check_later(Walk& walk, const std::string& relative, const JsonValue& entry) {
  walk.checks.push_back(FileCheck{TRY(update_state::safe_update_path(relative)), &entry});
  return ok();
}

Result<void> walk_level(Walk& walk, const UniqueFd& dir, const std::filesystem::path& dir_path,
                        const std::string& prefix);

Result<void> enter(Walk& walk, const UniqueFd& dir, const std::string& name, const std::filesystem::path& path,
                   const std::string& relative) {
  // Opened through the listed folder: a link put in place since the look
  // is refused by the open instead of followed.
  auto sub = platform::open_directory_at(dir, name);
  if (!sub) {
    if (sub.error().link_met())
      return fail(walk.kind == WalkKind::recovery ? "Unexpected recovery inventory type"
                                                  : "Unexpected legacy inventory type");
    return fail(io_error_text(sub.error()));
  }
  return walk_level(walk, *sub, path, relative + "/");
}

Result<void> recovery_directory(Walk& walk, const UniqueFd& dir, const std::string& name,
                                const std::filesystem::path& path, const std::string& relative) {
  if (signs_below(walk.signed_files, relative)) return enter(walk, dir, name, path, relative);
  const auto parent = cache_folder_parent(relative);
  if (!parent) return fail("Unexpected recovery directory");
  if (!signs_python_source(walk.signed_files, *parent, true)) return fail("Unexpected recovery cache directory");
  walk.cache->push_back(relative);
  return enter(walk, dir, name, path, relative);
}

Result<void> recovery_file(Walk& walk, const std::string& relative) {
  if (auto entry = walk.signed_files.find(relative); entry != walk.signed_files.end()) {
    TRY(check_later(walk, relative, *entry->second));
    walk.verified->insert(relative);
    return ok();
  }
  const auto source = cache_file_source(relative);
  if (!source) return fail("Unexpected recovery inventory entry");
  const auto entry = walk.signed_files.find(*source);
  if (entry == walk.signed_files.end()) return fail("Unsigned cache has no signed source");
  TRY(check_later(walk, *source, *entry->second));
  walk.cache->push_back(relative);
  return ok();
}

Result<void> legacy_directory(Walk& walk, const UniqueFd& dir, const std::string& name,
                              const std::filesystem::path& path, const std::string& relative) {
  if (signs_below(walk.signed_files, relative)) return enter(walk, dir, name, path, relative);
  const auto parent = cache_folder_parent(relative);
  if (parent && signs_python_source(walk.signed_files, *parent, false)) return enter(walk, dir, name, path, relative);
  return fail("Unexpected legacy directory");
}

Result<void> legacy_file(Walk& walk, const std::string& relative) {
  // A cache file counts through its source, whatever the inventory says of
  // the cache file itself.
  if (const auto source = cache_file_source(relative)) {
    if (auto entry = walk.signed_files.find(*source); entry != walk.signed_files.end()) {
      TRY(check_later(walk, *source, *entry->second));
      walk.found->insert(relative);
      return ok();
    }
  }
  const auto entry = walk.signed_files.find(relative);
  if (entry == walk.signed_files.end()) return fail("Unexpected legacy inventory entry");
  TRY(check_later(walk, relative, *entry->second));
  walk.found->insert(relative);
  return ok();
}

Result<void> walk_entry(Walk& walk, const UniqueFd& dir, const std::string& name, const std::filesystem::path& dir_path,
                        const std::string& prefix) {
  const std::filesystem::path path = dir_path / name;
  // The folder itself and its ancestors were checked when its level began;
  // the entry is looked at without following it. A link, or the root of
  // another mount, is this host's form of a reparse point.
  auto info = platform::entry_info_at(dir, name);
  if (!info) return fail(io_error_text(info.error()));
  if (info->kind == EntryKind::symlink || info->device != walk.device || info->mount_id != walk.mount_id)
    return fail(reparse_refusal(path));

  const std::string relative = prefix + name;
  const bool recovery = walk.kind == WalkKind::recovery;
  if (!base::is_valid_utf8(relative)) return fail(recovery ? "Non-Unicode recovery path" : "Non-Unicode path");
  if (recovery) {
    TRY(update_state::safe_update_path(relative));
    const auto lower = base::unicode_lower(relative);
    if (!lower) return fail("Non-Unicode recovery path");
    if (!walk.seen->insert(*lower).second) return fail("Duplicate recovery path");
  }
  if (info->kind == EntryKind::directory)
    return recovery ? recovery_directory(walk, dir, name, path, relative)
                    : legacy_directory(walk, dir, name, path, relative);
  return recovery ? recovery_file(walk, relative) : legacy_file(walk, relative);
}

Result<void> walk_level(Walk& walk, const UniqueFd& dir, const std::filesystem::path& dir_path,
                        const std::string& prefix) {
  TRY(update_state::reject_reparse_path(dir_path));
  auto names = platform::list_directory(dir);
  if (!names) return fail(io_error_text(names.error()));
  for (const std::string& name : *names) TRY(walk_entry(walk, dir, name, dir_path, prefix));
  return ok();
}

// The queued files, checked as verify_update_file checks them, read through
// the held root. A file that fails comes before whatever ended the walk
// after it was met: the walk would have stopped there.
Result<void> check_files(const Walk& walk) {
  if (walk.checks.empty()) return ok();
  auto root = platform::open_directory(walk.root);
  if (!root) return fail(update_state::file_error_text(walk.root, root.error()));
  return update_state::check_in_parallel(
      walk.checks.size(), kCheckThreads,
      [&](std::size_t i) {
        return base::require_u64_field(*walk.checks[i].entry, "size", update_state::kMaxUpdateFileSize, true)
            .value_or(0);
      },
      [&](std::size_t i, std::span<char> buffer) {
        return update_state::verify_update_file_beneath(*root, walk.root, walk.checks[i].relative,
                                                        *walk.checks[i].entry, buffer);
      });
}

// The walk's frame: the root's file system, and the prefix of `dir` below it.
Result<void> start_walk(Walk& walk, const std::filesystem::path& dir) {
  TRY(update_state::reject_reparse_path(walk.root));
  auto root_info = platform::entry_info(walk.root);
  if (!root_info) return fail(update_state::file_error_text(walk.root, root_info.error()));
  walk.device = root_info->device;
  walk.mount_id = root_info->mount_id;
  const std::filesystem::path below = dir.lexically_relative(walk.root);
  if (below.empty() || *below.begin() == "..") return fail("prefix not found");
  std::string prefix = below.generic_string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += "/";
  TRY(update_state::reject_reparse_path(dir));
  auto held = platform::open_directory(dir);
  if (!held) return fail(update_state::file_error_text(dir, held.error()));
  const Result<void> walked = walk_level(walk, *held, dir, prefix);
  TRY(check_files(walk));
  return walked;
}

}  // namespace

SignedMap signed_map_of(std::span<const JsonValue> entries) {
  SignedMap map;
  for (const JsonValue& entry : entries) {
    if (auto path = base::require_string_field(entry, "path")) map.emplace(std::string(*path), &entry);
  }
  return map;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_pycache(std::string_view text) {
  constexpr std::string_view marker = "/__pycache__/";
  const std::size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + marker.size())};
}

Result<void> walk_recovery_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                                const SignedMap& signed_files, std::set<std::string>& seen,
                                std::set<std::string>& verified, std::vector<std::string>& cache) {
  Walk walk{WalkKind::recovery, root, signed_files};
  walk.seen = &seen;
  walk.verified = &verified;
  walk.cache = &cache;
  return start_walk(walk, dir);
}

Result<void> walk_legacy_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                              const SignedMap& signed_files, std::set<std::string>& found) {
  Walk walk{WalkKind::legacy, root, signed_files};
  walk.found = &found;
  return start_walk(walk, dir);
}

Result<void> check_legacy_inventory(const std::filesystem::path& root, const JsonValue& files) {
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  const SignedMap signed_files = signed_map_of(entries);
  std::set<std::string> found;
  TRY(walk_legacy_tree(root, root, signed_files, found));
  for (const auto& [path, entry] : signed_files) {
    if (!found.contains(path)) return fail("Incomplete legacy inventory");
  }
  return ok();
}

}  // namespace velmora::update_recovery
