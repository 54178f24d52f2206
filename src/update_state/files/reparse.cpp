#include "update_state/files/reparse.hpp"

#include <string_view>

#include "platform/basics/test_hooks.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/path_parts.hpp"

namespace velmora::update_state {
namespace {

using platform::EntryKind;
using platform::UniqueFd;

std::string refusal(const std::filesystem::path& path) {
  return "Reparse update path: " + platform::display_path(path);
}

// Walks a held directory. Every entry is looked at without following links;
// subdirectories are opened through the held parent, so a link swapped in
// after the look is refused by the open rather than followed.
Result<void> check_tree(const UniqueFd& dir, const std::filesystem::path& dir_path, std::uint64_t mount_id) {
  auto names = platform::list_directory(dir);
  if (!names) return fail(names.error().text());
  for (const std::string& name : *names) {
    const std::filesystem::path entry_path = dir_path / name;
    auto info = platform::entry_info_at(dir, name);
    if (!info) {
      if (info.error().not_found()) continue;  // removed while we looked
      return fail(info.error().text());
    }
    if (info->kind == EntryKind::symlink || info->mount_id != mount_id) return fail(refusal(entry_path));
    if (info->kind != EntryKind::directory) continue;
    auto sub = platform::open_directory_at(dir, name);
    if (!sub) {
      if (sub.error().link_met() || sub.error().not_directory()) return fail(refusal(entry_path));
      return fail(sub.error().text());
    }
    auto opened = platform::entry_info(*sub);
    if (!opened) return fail(opened.error().text());
    if (opened->mount_id != mount_id) return fail(refusal(entry_path));
    TRY(check_tree(*sub, entry_path, mount_id));
  }
  return ok();
}

// Deletes everything below a held directory, depth first. Links, FIFOs and
// other non-directories are unlinked, never opened.
Result<void> delete_contents(const UniqueFd& dir, std::uint64_t mount_id) {
  auto names = platform::list_directory(dir);
  if (!names) return fail(names.error().text());
  for (const std::string& name : *names) {
    auto info = platform::entry_info_at(dir, name);
    if (!info) {
      if (info.error().not_found()) continue;
      return fail(info.error().text());
    }
    if (info->kind == EntryKind::directory) {
      if (info->mount_id == mount_id) {
        auto sub = platform::open_directory_at(dir, name);
        if (sub) {
          auto opened = platform::entry_info(*sub);
          if (!opened) return fail(opened.error().text());
          if (opened->mount_id == mount_id) TRY(delete_contents(*sub, mount_id));
        } else if (sub.error().link_met() || sub.error().not_directory()) {
          // Replaced by a link or a file since we looked: remove that entry itself.
          if (auto gone = platform::unlink_file_at(dir, name); !gone && !gone.error().not_found())
            return fail(gone.error().text());
          continue;
        } else if (!sub.error().not_found()) {
          return fail(sub.error().text());
        }
      }
      // A mount point is never entered; removing it fails with the system's text.
      if (auto gone = platform::remove_directory_at(dir, name); !gone && !gone.error().not_found())
        return fail(gone.error().text());
    } else {
      if (auto gone = platform::unlink_file_at(dir, name); !gone && !gone.error().not_found())
        return fail(gone.error().text());
    }
  }
  return ok();
}

struct OpenedTree {
  UniqueFd fd;
  std::uint64_t mount_id = 0;
};

Result<OpenedTree> open_checked_tree(const std::filesystem::path& directory) {
  TRY(reject_reparse_path(directory));
  auto root = platform::open_directory(directory);
  if (!root) return fail(file_error_text(directory, root.error()));
  auto info = platform::entry_info(*root);
  if (!info) return fail(info.error().text());
  TRY(check_tree(*root, directory, info->mount_id));
  return OpenedTree{std::move(*root), info->mount_id};
}

}  // namespace

Result<void> reject_reparse_path(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (!current.empty()) {
    auto info = platform::entry_info(current);
    if (info) {
      if (info->kind == EntryKind::symlink) return fail(refusal(current));
    } else if (!info.error().not_found()) {
      return fail(info.error().text());
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  return ok();
}

Result<std::string> directory_identity(const std::filesystem::path& path) {
  TRY(reject_reparse_path(path));
  auto entry = platform::open_entry(path);
  if (!entry) return fail(file_error_text(path, entry.error()));
  auto info = platform::entry_info(*entry);
  if (!info) return fail(info.error().text());
  if (info->kind != EntryKind::directory) return fail("Update identity is not a directory");
  auto identity = platform::file_identity(*entry);
  if (!identity) return fail(identity.error().text());
  return *identity;
}

Result<void> reject_reparse_in_tree(const std::filesystem::path& directory) {
  TRY(open_checked_tree(directory));
  return ok();
}

Result<void> remove_tree(const std::filesystem::path& path) {
  auto present = platform::entry_info(path);
  if (!present) {
    if (present.error().not_found()) return ok();
    return fail(present.error().text());
  }
  OpenedTree tree = TRY(open_checked_tree(path));
  VELMORA_HOOK("remove_tree_checked", platform::display_path(path));
  // The deletion runs on the descriptor that was checked, so a tree moved or
  // swapped at its path since then is not the one emptied.
  TRY(delete_contents(tree.fd, tree.mount_id));
  const auto parent = parent_of(path);
  const auto name = file_name_of(path);
  if (!parent || !name) return ok();  // the root of the file system stays
  auto parent_dir = platform::open_directory(*parent);
  if (!parent_dir) return fail(file_error_text(*parent, parent_dir.error()));
  if (auto gone = platform::remove_directory_at(*parent_dir, *name); !gone && !gone.error().not_found())
    return fail(gone.error().text());
  return ok();
}

}  // namespace velmora::update_state
