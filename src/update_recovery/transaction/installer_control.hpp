#pragma once
// What a finalize needs of the helper process that runs it: whether the
// setup program has gone or cancelled, and the complete-set health check of
// the new release. The helper hands them in as values, so that neither
// transaction knows the control protocol and no two libraries include each
// other.

#include <filesystem>
#include <functional>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update_recovery {

struct InstallerControl {
  // True when the setup process is no longer running or the control folder's
  // `command` reads exactly "terminal-cancel".
  std::function<bool()> cancelled;
  // Runs the complete-set health check in `workspace` against `expected`
  // (written there as expected.json by the caller), then probes for a cancel
  // once more.
  std::function<Result<void>(const std::filesystem::path& workspace, const base::JsonValue& expected)> health_check;
};

}  // namespace velmora::update_recovery
