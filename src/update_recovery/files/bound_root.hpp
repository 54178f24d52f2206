#pragma once
// Bound roots: a root folder of the recovery (installation folder, recovery
// workspace, data stage, profile folder) opened and held together with every
// existing ancestor, and every parent folder reached below it held as well.
//
// Linux cannot forbid renaming or deleting a folder that is held open, so a
// bound root detects instead of prevents: each operation checks that the
// held folder still has the recorded identity and that the root's path still
// leads to it, and works relative to the held descriptors.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/pinned_directories.hpp"

namespace velmora::update_recovery {

struct BoundRoot {
  std::filesystem::path path;  // as the caller gave it, not canonicalized
  std::string identity;        // the identity the root must have
  platform::UniqueFd handle;   // the root folder itself
  // The root and each existing ancestor, nearest first.
  std::vector<update_state::HeldDirectory> pinned;
  // A second descriptor of every parent folder opened through this root; the
  // owner may close them all by clearing the list.
  std::vector<platform::UniqueFd> parents;

  BoundRoot() = default;
  BoundRoot(BoundRoot&&) noexcept = default;
  BoundRoot& operator=(BoundRoot&&) noexcept = default;
  // Closes the root, then the pinned folders, then the parents, each list in order.
  ~BoundRoot();
};

// Binds the folder at `path`, which must have the identity `expected`.
// Errors: the pinning's texts ("Reparse update path: {path}", "Invalid
// recovery parent handle" for a file at the path), the system's text for an
// absent root, "Reparse bound root", "Recovery bound root identity changed".
Result<BoundRoot> bind_root(const std::filesystem::path& path, const std::string& expected);

// The held folder still has the recorded identity, and the path still leads,
// without links, to a folder of that identity; "Recovery bound root identity
// changed" otherwise (also when nothing is left at the path).
Result<void> verify_bound_root(const BoundRoot& root);

// verify_bound_root of each root, in the order given; the first failure.
Result<void> verify_bound_roots(std::initializer_list<const BoundRoot*> roots);

// The parent folder of the "/"-separated path `relative` below the root
// (the root itself for one component), opened and also kept in
// `root.parents`; nothing when the parent folder does not exist.
// Errors: "Reparse bound parent", "Bound parent is not a directory", the
// texts of safe_update_path, reparse refusals, the root's verification.
Result<std::optional<platform::UniqueFd>> open_bound_parent(BoundRoot& root, std::string_view relative);

// open_bound_parent, with "Bound parent is absent" when there is no parent.
Result<platform::UniqueFd> require_bound_parent(BoundRoot& root, std::string_view relative);

// The identity of the parent folder of `relative`.
Result<std::string> bound_parent_identity(BoundRoot& root, std::string_view relative);

// The identity of the entry at `relative`; nothing when it (or its parent)
// cannot be found.
Result<std::optional<std::string>> bound_entry_identity(BoundRoot& root, std::string_view relative);

}  // namespace velmora::update_recovery
