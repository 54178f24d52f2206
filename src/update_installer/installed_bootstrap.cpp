#include "platform/host.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/json/sha256.hpp"

namespace velmora::update_installer {

namespace {
constexpr std::uint64_t kInstalledFileLimit = 536'870'912;
}

Result<void> verify_installed_bootstrap(const update::UpdaterContext& context) {
  const std::string bytes =
      TRY(update_state::read_bounded_file(context.installRoot / platform::kExecutableName, kInstalledFileLimit));
  if (update_state::sha256_hex(bytes) != context.bootstrapHash) {
    return fail("Installed bootstrap bytes mismatch; repair required");
  }
  return ok();
}

}  // namespace velmora::update_installer
