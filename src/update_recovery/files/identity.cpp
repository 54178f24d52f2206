/*
 * Turns platform errors and open handles into the recovery's texts. It also gives a path's
 * identity by opening it without following links, first refusing links along the path and then any
 * link met by the open itself.
 */
#include "update_recovery/files/identity.hpp"

#include "update_state/files/reparse.hpp"

namespace velmora::update_recovery {

std::string io_error_text(const platform::OsError& error) { return error.text(); }

Result<std::string> file_identity_text(const platform::UniqueFd& handle) {
  auto identity = platform::file_identity(handle);
  if (!identity) return fail(io_error_text(identity.error()));
  return std::move(*identity);
}

Result<std::string> recovery_identity(const std::filesystem::path& path) {
  TRY(update_state::reject_reparse_path(path));
  auto entry = platform::open_entry(path);
  if (!entry) {
    if (entry.error().link_met()) return fail("Reparse recovery identity");
    return fail(io_error_text(entry.error()));
  }
  return file_identity_text(*entry);
}

}  // namespace velmora::update_recovery
