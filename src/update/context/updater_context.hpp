#pragma once
// The updater's hold on one installation and one data directory: the two
// canonical roots, the trust record, the hash of the running executable and
// the ownership locks that keep every other desktop instance and installer
// helper away while the context lives. This is the record every updater
// operation receives; open_context.hpp opens it (checks, root resolution,
// taking the locks).

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"
#include "update/trust/trust.hpp"
#include "update_state/files/pinned_directories.hpp"

namespace velmora::update {

// A further lock file merged into a lock (owner.lock into the installation lock).
struct HeldLockFile {
  std::filesystem::path path;
  platform::UniqueFd file;
};

// One held lock file with the directories that must not move while it is
// held. Dropping it closes `file`, then each merged file in list order, then
// each ancestor in list order.
struct OwnershipLock {
  std::filesystem::path path;
  platform::UniqueFd file;
  std::vector<update_state::HeldDirectory> ancestors;  // nearest first
  std::vector<HeldLockFile> merged;

  OwnershipLock() = default;
  OwnershipLock(OwnershipLock&&) = default;
  OwnershipLock& operator=(OwnershipLock&& other) noexcept {
    if (this != &other) {
      release();
      path = std::move(other.path);
      file = std::move(other.file);
      ancestors = std::move(other.ancestors);
      merged = std::move(other.merged);
    }
    return *this;
  }
  ~OwnershipLock() { release(); }

  // Closes every handle in the order above; the lock is then empty.
  void release();
};

struct UpdaterContext {
  std::filesystem::path installRoot;  // canonical, without a verbatim prefix
  std::filesystem::path dataRoot;     // canonical, without a verbatim prefix
  Trust trust;
  std::string bootstrapHash;  // SHA-256 hex of the running executable
  OwnershipLock installLock;  // beside the installation (layout::kInstallLockSuffix), owner.lock merged in
  OwnershipLock dataLock;     // beside the data directory (layout::kDataLockSuffix)
};

// The text handed to the backend in its environment: the compact object
// {"dataRoot":…,"installRoot":…,"trust":{…}} with keys in bytewise order.
// A root that is not valid UTF-8 fails with
// "path contains invalid UTF-8 characters".
Result<std::string> describe_update_context(const UpdaterContext& context);

}  // namespace velmora::update
