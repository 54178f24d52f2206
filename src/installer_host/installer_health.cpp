/*
 * Builds the cancel test and the health check that a finalize runs. The health check runs the
 * release's complete-set health script, then asks the cancel probe again, so a setup program that
 * left or cancelled during the script makes the check fail.
 */
#include "installer_host/installer_health.hpp"

#include "backend/health_runner.hpp"

namespace velmora::installer_host {

Result<void> run_installer_health_check(const CancelProbe& probe, const std::filesystem::path& workspace,
                                        const base::JsonValue& expected) {
  TRY(backend::run_complete_set_health(probe.context.installRoot, workspace, expected));
  if (installer_cancelled(probe.binding, probe.controlDir)) return fail("Installer cancelled before commit");
  return ok();
}

update_recovery::InstallerControl installer_control(const CancelProbe& probe) {
  // Both lambdas capture probe by reference, so the returned control is usable only while probe
  // lives.
  return update_recovery::InstallerControl{
      .cancelled = [&probe] { return installer_cancelled(probe.binding, probe.controlDir); },
      .health_check =
          [&probe](const std::filesystem::path& workspace, const base::JsonValue& expected) {
            return run_installer_health_check(probe, workspace, expected);
          },
  };
}

}  // namespace velmora::installer_host
