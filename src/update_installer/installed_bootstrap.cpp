/*
 * Hashes the launcher under the install root with a bounded read and compares its SHA-256 with the
 * context's bootstrap hash.
 */
#include "platform/basics/host.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/file_digest.hpp"

namespace velmora::update_installer {

namespace {
// 512 MiB, the most the launcher read may take.
constexpr std::uint64_t kInstalledFileLimit = 536'870'912;
}

Result<void> verify_installed_bootstrap(const update::UpdaterContext& context) {
  const update_state::StreamDigest installed =
      TRY(update_state::hash_bounded_file(context.installRoot / platform::kExecutableName, kInstalledFileLimit));
  if (installed.sha256 != context.bootstrapHash) {
    return fail("Installed bootstrap bytes mismatch; repair required");
  }
  return ok();
}

}  // namespace velmora::update_installer
