#pragma once
// The existing ancestors of a path, held open while a caller works below them.
//
// Linux cannot forbid renaming or deleting a directory that is held open, so
// holding them does not prevent a swap; it lets the caller act relative to
// the held descriptors and detect a swap by comparing identities (or with
// platform::verify_same_directory) before a destructive step.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::update_state {

struct HeldDirectory {
  std::filesystem::path path;
  platform::UniqueFd fd;
  std::string identity;  // as directory_identity gives it
};

// The parent of `path` and each further existing ancestor up to the root,
// nearest first; ancestors that do not exist are skipped. Fails with
// "No recovery parent", a reparse refusal, "Invalid recovery parent handle"
// (an ancestor that is not a directory) or the system's error text; on
// failure nothing stays held.
Result<std::vector<HeldDirectory>> pin_parent_directories(const std::filesystem::path& path);

}  // namespace velmora::update_state
