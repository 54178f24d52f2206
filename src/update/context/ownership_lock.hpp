#pragma once
// Ownership lock files: while one is held, no other desktop instance or
// installer helper can take the same file, in this process or another. The
// file is created empty when absent and never written, truncated or deleted
// (one that other users could open is replaced by a private copy, see
// platform/files/lock_file.hpp); the lock is the open descriptor, released
// when the OwnershipLock is dropped.

#include <filesystem>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::update {

// Refuses links on the lock path and its ancestors, holds the existing
// ancestors open, then opens and locks the file. A lock file that is a link
// is refused as a reparse path; one held by another owner, or that is not a
// regular file, fails with "Update ownership unavailable: {path}: {error}".
// On failure nothing stays held.
Result<OwnershipLock> take_ownership_lock(const std::filesystem::path& lock_path);

// The base lock with the other lock's file (and its own merged files) added
// to `merged` and its held directories added to `ancestors`.
OwnershipLock merge_ownership_locks(OwnershipLock base, OwnershipLock other);

// The lock of another profile folder (which need not exist): the file
// "." + name + ".desktop.lock" beside it. Errors: reparse refusals, the
// system's text, "No profile parent", "No profile name", "Non-Unicode
// profile", and those of take_ownership_lock.
Result<OwnershipLock> lock_profile_dir(const std::filesystem::path& profile_dir);

}  // namespace velmora::update
