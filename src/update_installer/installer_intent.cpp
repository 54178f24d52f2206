/*
 * Locates, reads and discards the installer intent. Reading parses the file within the state file
 * bound and checks schema and phase. It then compares both roots' directory identities with those
 * recorded at prepare time and re-authorizes the target, so every caller of read_installer_intent
 * gets an intent that still applies.
 */
#include "update_installer/installer_intent.hpp"

#include "base/json/reader.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/transaction/folders.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_installer {

namespace fs = std::filesystem;
using base::JsonValue;
using update_state::Intent;

namespace {

constexpr std::string_view kUnknownIntent = "Unknown installer intent; repair required";
constexpr std::string_view kIdentityChanged = "Installer directory identity changed; repair required";

}  // namespace

fs::path installer_intent_path(const update::UpdaterContext& context) {
  return update_state::layout::updates_path(context.installRoot, update_state::layout::kInstallerFile);
}

Result<Intent> read_installer_intent(const update::UpdaterContext& context) {
  const std::string bytes =
      TRY(update_state::read_bounded_file(installer_intent_path(context), update_state::kStateFileLimit));
  const JsonValue document = TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  Intent intent = TRY(update_state::deserialize_intent(document));
  if (intent.schema != 1 || (intent.phase != "prepared" && intent.phase != "copying")) {
    return fail(std::string(kUnknownIntent));
  }
  // A root that was moved or replaced by another folder since prepare has a different identity and
  // is refused; this holds for the install root and the data root alike.
  if (TRY(update_state::directory_identity(context.installRoot)) != intent.installIdentity) {
    return fail(std::string(kIdentityChanged));
  }
  if (TRY(update_state::directory_identity(context.dataRoot)) != intent.dataIdentity) {
    return fail(std::string(kIdentityChanged));
  }
  TRY(update::authorize_target(context, intent.target));
  return intent;
}

Result<void> discard_prepared_intent(const update::UpdaterContext& context) {
  const fs::path path = installer_intent_path(context);
  if (!platform::path_exists(path)) return ok();
  const Intent intent = TRY(read_installer_intent(context));
  // Discard goes through the full read, so an intent that fails its checks is not removed either.
  if (intent.phase == "copying") return fail("Installer copying has started; repair with the same installer");
  return update::remove_file(path);
}

}  // namespace velmora::update_installer
