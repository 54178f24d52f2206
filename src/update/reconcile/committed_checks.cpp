#include "update/reconcile/committed_checks.hpp"

#include "platform/resolved_path.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/json/accessors.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using update_state::JsonValue;

Result<void> check_watermark_form(const fs::path& install_root) {
  const JsonValue watermark =
      TRY(update_state::read_json_file(layout::updates_path(install_root, layout::kHighestFile)));
  TRY(update_state::require_u64_field(watermark, "sequence", max_catalog_sequence, false));
  const std::string_view digest = TRY(update_state::require_string_field(watermark, "digest"));
  TRY(update_state::require_sha256_hex(digest));
  return ok();
}

Result<bool> has_saved_conversations(const fs::path& data_root) {
  const fs::path path = data_root / layout::kConversationsFile;
  if (!platform::path_exists(path)) return false;
  const JsonValue index = TRY(update_state::read_json_file(path));
  const JsonValue* conversations = index.find("conversations");
  if (conversations == nullptr || !conversations->is_list()) return fail("Invalid conversations index");
  return !conversations->as_list().empty();
}

}  // namespace velmora::update
