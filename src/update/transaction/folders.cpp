/*
 * Builds the paths that one transaction owns from the layout and carries out its folder steps:
 * creating folders, renaming and unlinking entries through handles on their parent directories,
 * and flushing those directories before reporting success. It also reads the system clock as time
 * since 1970.
 */
#include "update/transaction/folders.hpp"

#include <cerrno>
#include <system_error>

#include "platform/basics/system_time.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/error_text.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;

// Unlike the two paths below, the backup path carries no transaction id.
fs::path previous_folder(const fs::path& install_root) {
  return layout::updates_path(install_root, layout::kTxFolder) / layout::kPreviousReleaseFolder;
}
fs::path health_workspace(const fs::path& install_root, std::string_view tx_id) {
  return layout::updates_path(install_root, layout::kHealthFolder) / tx_id;
}
fs::path skill_staging_folder(const fs::path& data_root, std::string_view tx_id) {
  return layout::skill_store_path(data_root, layout::kSkillStagingFolder) / tx_id;
}

Result<void> create_folders(const fs::path& path) {
  auto created = platform::open_or_create_directories(path);
  if (!created) return fail(update_state::file_error_text(path, created.error()));
  return ok();
}

namespace {

struct Parent {
  platform::UniqueFd dir;
  std::string name;
};

// Splits a path into its parent directory, opened as a handle, and its last name. A path lacking
// either part gives the ENOENT text, and an unopenable parent gives the system's text for that
// parent.
Result<Parent> open_parent(const fs::path& path) {
  auto parent = update_state::parent_of(path);
  auto name = update_state::file_name_of(path);
  if (!parent || !name) return fail(update_state::io_error_text(ENOENT));
  auto dir = platform::open_directory(*parent);
  if (!dir) return fail(update_state::file_error_text(*parent, dir.error()));
  return Parent{std::move(*dir), std::move(*name)};
}

}  // namespace

// Both parents are opened before anything is renamed, so a failure there leaves both entries in
// place. A failed flush after the rename still returns an error, although the entry has already
// moved, so after an error a caller cannot assume `from` still exists.
Result<void> rename_folder(const fs::path& from, const fs::path& to) {
  Parent source = TRY(open_parent(from));
  Parent destination = TRY(open_parent(to));
  auto renamed =
      platform::rename_at(source.dir, source.name, destination.dir, destination.name, platform::RenameMode::no_replace);
  if (!renamed) return fail(renamed.error().text());
  // The rename counts once both directory entries are on disk.
  if (auto synced = platform::sync(destination.dir); !synced) return fail(synced.error().text());
  if (auto synced = platform::sync(source.dir); !synced) return fail(synced.error().text());
  return ok();
}

// The parent is flushed after the unlink so that the removal is on disk before success is
// reported. As with the rename, a failed flush reports an error for a file that is already gone.
Result<void> remove_file(const fs::path& path) {
  Parent parent = TRY(open_parent(path));
  auto removed = platform::unlink_file_at(parent.dir, parent.name);
  if (!removed) return fail(removed.error().text());
  if (auto synced = platform::sync(parent.dir); !synced) return fail(synced.error().text());
  return ok();
}

// Only the clock's own failure is mapped here, to the time error text; a successful reading passes
// through unchanged.
Result<std::uint64_t> unix_nanos() {
  auto nanos = platform::unix_time_nanos();
  if (!nanos) return fail(update_state::time_error_text());
  return *nanos;
}

// The division truncates, so 2'999'999'999 ns gives 2 seconds.
Result<std::uint64_t> unix_seconds() { return TRY(unix_nanos()) / 1'000'000'000ULL; }

}  // namespace velmora::update
