/*
 * Walks from a path's parent up to the root, opening each existing ancestor and recording its
 * path, descriptor and file identity, nearest first. Any failure returns at once, and the
 * descriptors gathered so far go with the vector.
 */
#include "update_state/files/pinned_directories.hpp"

#include "platform/files/files.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_state {

Result<std::vector<HeldDirectory>> pin_parent_directories(const std::filesystem::path& path) {
  const auto parent = parent_of(path);
  if (!parent) return fail("No recovery parent");
  std::vector<HeldDirectory> held;
  std::filesystem::path ancestor = *parent;
  while (true) {
    // Every ancestor is checked for links before it is opened.
    TRY(reject_reparse_path(ancestor));
    auto info = platform::entry_info(ancestor);
    // Only a missing ancestor is skipped; one we may not look at is an error.
    if (!info && !info.error().not_found()) return fail(info.error().text());
    if (info) {
      auto dir = platform::open_directory(ancestor);
      if (!dir) {
        if (dir.error().not_directory()) return fail("Invalid recovery parent handle");
        return fail(file_error_text(ancestor, dir.error()));
      }
      auto identity = platform::file_identity(*dir);
      if (!identity) return fail(identity.error().text());
      held.push_back(HeldDirectory{ancestor, std::move(*dir), std::move(*identity)});
    }
    std::filesystem::path next = ancestor.parent_path();
    // The parent_path of "/" is "/" itself, and that of a relative "a" is empty; either ends the
    // walk.
    if (next == ancestor || next.empty()) break;
    ancestor = std::move(next);
  }
  return held;
}

}  // namespace velmora::update_state
