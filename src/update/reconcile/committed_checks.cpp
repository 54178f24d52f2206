#include "update/reconcile/committed_checks.hpp"

#include <string_view>

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;

Result<void> check_watermark_form(const fs::path& install_root) {
  const JsonValue watermark =
      TRY(update_state::read_json_file(layout::updates_path(install_root, layout::kHighestFile)));
  TRY(base::require_u64_field(watermark, "sequence", max_catalog_sequence, false));
  const std::string_view digest = TRY(base::require_string_field(watermark, "digest"));
  TRY(base::require_sha256_hex(digest));
  return ok();
}

// The index can be large (the backend keeps every conversation in it) and is
// read at every start: it is checked whole, as a state file, but only the
// shape of its `conversations` is kept.
Result<bool> has_saved_conversations(const fs::path& data_root) {
  const fs::path path = data_root / layout::kConversationsFile;
  if (!platform::path_exists(path)) return false;
  const std::string bytes = TRY(update_state::read_bounded_file(path, update_state::kStateFileLimit));
  constexpr std::string_view kRead[] = {"conversations"};
  const base::JsonOutline outline = TRY(base::outline_strict_json(bytes, update_state::kStateFileLimit, kRead));
  const auto conversations = outline.find("conversations");
  if (conversations == outline.end() || conversations->second.kind != JsonValue::Kind::list)
    return fail("Invalid conversations index");
  return conversations->second.size > 0;
}

}  // namespace velmora::update
