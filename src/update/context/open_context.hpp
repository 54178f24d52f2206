#pragma once
// Opening the updater context on an installation folder and a data
// directory: the trust's transport rules, both roots resolved to canonical
// paths, and the three lock files that make the caller the only owner of the
// installation's .updates state and of the data directory's updater files:
//   {parent of install}/.{install name}.installer.lock   always
//   {install}/.updates/owner.lock                        when the installation exists
//   {parent of data}/.{data name}.desktop.lock           always
// A desktop instance and an installer helper take the same files, so each
// excludes the other, and two desktops on one installation or one data
// directory exclude each other too.

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/trust/trust.hpp"

namespace velmora::update {

// The check of the installation's committed state that a desktop-mode open
// runs before it hands the context out, called only when
// .updates/committed.json exists; its error text fails the open. The
// program passes check_committed_state (update/verification/verified_target.hpp).
using CommittedStateCheck = std::function<Result<void>(const UpdaterContext&)>;

enum class ContextMode {
  // The desktop shell: the installation must exist, the data directory (and
  // its parent) is created, and an existing committed state is checked.
  desktop,
  // The installer helper: the installation may be missing (then no .updates
  // and no owner.lock), the data directory's parent must exist and nothing
  // is created for it, and the data directory must lie outside the
  // installation.
  installer,
};

// A failure drops whatever was taken so far, so a failed open holds no lock.
// Texts: the URL parser's, "Invalid embedded updater trust/transport",
// reparse refusals, "Install root does not exist", "No install parent",
// "No install name", "Non-Unicode install root", "Update ownership
// unavailable: {path}: {error}", "No data parent", "No data name",
// "Installer data root must be outside the install tree", "Non-Unicode data
// root", the committed check's texts, and the system's text for a failed
// canonicalization, working-directory read or folder creation.
Result<UpdaterContext> open_updater_context(const std::filesystem::path& install_root,
                                            const std::filesystem::path& data_dir, Trust trust,
                                            std::string bootstrap_hash, ContextMode mode,
                                            const CommittedStateCheck& committed_check);

}  // namespace velmora::update
