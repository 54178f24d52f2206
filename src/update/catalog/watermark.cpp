/*
 * Keeps signed catalogs from being replayed, using a watermark file in the updates directory that
 * records the highest accepted sequence and its payload digest. check_replay_watermark compares a
 * catalog's sequence and digest with that record. accept_catalog_sequence runs the same check and
 * then overwrites the record with the new pair. A missing watermark is allowed only while no
 * committed-state file is present.
 */
#include "update/catalog/watermark.hpp"

#include "base/json/accessors.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/state_writer.hpp"

namespace velmora::update {

namespace layout = update_state::layout;

using base::JsonValue;

namespace {}  // namespace

Result<void> check_replay_watermark(const std::filesystem::path& install_root, const JsonValue& catalog,
                                    std::string_view digest) {
  const auto highest = layout::updates_path(install_root, layout::kHighestFile);
  // If the watermark is absent but a committed-state entry exists, the watermark has gone missing,
  // and the check fails rather than accepting any sequence.
  if (!platform::path_exists(highest)) {
    // Only an installation that never accepted a catalog may lack it.
    if (!platform::entry_present(layout::updates_path(install_root, layout::kCommittedFile))) return ok();
    return fail("Missing accepted-sequence watermark");
  }
  JsonValue stored = TRY(update_state::read_json_file(highest));
  std::uint64_t stored_sequence = TRY(base::require_u64_field(stored, "sequence", max_catalog_sequence, false));
  std::string_view digest_text = TRY(base::require_string_field(stored, "digest"));
  std::string_view stored_digest = TRY(base::require_sha256_hex(digest_text));
  std::uint64_t sequence = TRY(base::require_u64_field(catalog, "sequence", max_catalog_sequence, false));
  // With a stored sequence of 5: a catalog at 4 fails, a catalog at 5 with the same digest passes
  // again, a catalog at 5 with another digest fails, and one at 6 passes.
  if (sequence < stored_sequence) return fail("Replayed signed catalog");
  if (sequence == stored_sequence && digest != stored_digest) return fail("Replayed signed catalog");
  return ok();
}

Result<void> accept_catalog_sequence(const std::filesystem::path& install_root, const JsonValue& catalog,
                                     std::string_view digest) {
  TRY(check_replay_watermark(install_root, catalog, digest));
  const JsonValue* sequence = catalog.find("sequence");
  // The sequence is written as the catalog's own JSON value. The check above has already required
  // it to be present and in range.
  base::JsonObject watermark{{"digest", std::string(digest)}, {"sequence", sequence ? *sequence : JsonValue()}};
  return update_state::write_state_value(layout::updates_path(install_root, layout::kHighestFile), watermark);
}

}  // namespace velmora::update
