#pragma once
// Reading and writing the recovery transaction's record
// (<install>/.updates/installer.json, schema 2). Every step reads the record
// through read_recovery_intent, which hands out only a record that agrees
// with the disk: its signed target, the roots' identities, its seed copy,
// the watermark, its write sets, its proofs and its publications.

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_recovery {

// False when installer.json is absent (or its metadata cannot be read) or
// holds a schema-1 intent; true for schema 2; "Unknown installer intent;
// repair required" for any other schema, and the read texts.
Result<bool> installer_intent_is_recovery(const update::UpdaterContext& context);

// The validated record; call only when installer_intent_is_recovery said
// true. Refusals in check order: the read and record texts, "Unknown
// recovery intent", "Recovery transaction identity mismatch", "Two pending
// transactions require repair", the target's authorization texts, the old
// state's texts, "Invalid SHA256" and the stage path texts, "Recovery root
// identity changed", the seed texts, "Recovery seed/target mismatch", the
// watermark's texts, "Recovery accepted watermark mismatch", "Invalid
// recovery writer", "Invalid recovery write set", "Missing old seed
// identity", "Historical seed identity changed", the proof texts, "Recovery
// target lost authenticated historical baseline provenance", "Invalid
// metadata write set", the snapshot texts, "Old committed snapshot
// mismatch", then the publication frontier's texts.
Result<update_state::RecoveryIntent> read_recovery_intent(const update::UpdaterContext& context);

// Replaces installer.json with the whole record, atomically.
Result<void> write_recovery_intent(const std::filesystem::path& install_root,
                                   const update_state::RecoveryIntent& intent);

}  // namespace velmora::update_recovery
