#pragma once
// The helper's side of a finalize: its cancel probe and the complete-set
// health check of the new release, handed to the transaction as values.

#include <filesystem>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "installer_host/installer_binding.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/transaction/installer_control.hpp"

namespace velmora::installer_host {

// What the cancel probe looks at; it must outlive the finalize it serves.
struct CancelProbe {
  const update::UpdaterContext& context;
  const InstallerBinding& binding;
  std::filesystem::path controlDir;
};

// The release's health script in `workspace` against `expected`, then the
// cancel probe: "Installer cancelled before commit" when the setup program
// has gone or cancelled meanwhile.
Result<void> run_installer_health_check(const CancelProbe& probe, const std::filesystem::path& workspace,
                                        const base::JsonValue& expected);

// The probe and the check as the values a finalize receives; they refer to
// `probe`.
update_recovery::InstallerControl installer_control(const CancelProbe& probe);

}  // namespace velmora::installer_host
