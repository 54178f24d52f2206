/*
 * Writes a file atomically: a uniquely named temporary file is created beside the target, written,
 * flushed and renamed over the target through one held descriptor of the parent directory, and
 * then the directory is flushed. State documents and raw bytes share that one routine and differ
 * only through a WriterForm. replace_file instead moves an existing file over a target: both
 * parent paths are made canonical, the file's content is flushed before the rename, and each
 * directory involved is flushed after it.
 */
#include "update_state/files/state_writer.hpp"

#include <optional>

#include "base/json/writer.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/system_time.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/error_text.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/pinned_directories.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_state {
namespace {

// What separates the two kinds of write: the error text when the target has no parent, the
// temporary file's ending, an optional byte cap, and whether the temporary path is itself checked
// for links.
struct WriterForm {
  const char* no_parent_text;
  const char* ending;
  std::optional<std::uint64_t> size_limit;
  bool check_temporary_path;
};

constexpr WriterForm state_form{"No metadata parent", "tmp", kStateFileLimit, false};
constexpr WriterForm bytes_form{"No file parent", "updating", std::nullopt, true};

// Example: "Metadata replace failed: {shown target}: {system text}", the format the header
// promises for a failed replace.
std::string replace_failed(const std::filesystem::path& target, const std::string& error) {
  return "Metadata replace failed: " + platform::display_path(target) + ": " + error;
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes, const WriterForm& form) {
  // The size is known before anything is created, so a refused document
  // leaves nothing behind.
  if (form.size_limit && bytes.size() > *form.size_limit) return fail("State size limit");
  // Checked before open_or_create_directories, so no directory is ever created through a link on
  // the way to the target.
  TRY(reject_reparse_path(target));
  const auto parent = parent_of(target);
  if (!parent) return fail(form.no_parent_text);
  auto made = platform::open_or_create_directories(*parent);
  if (!made) return fail(file_error_text(*parent, made.error()));
  // Everything below happens relative to this held descriptor of the parent.
  const platform::UniqueFd& dir = *made;
  // Every existing ancestor stays held until the write has ended.
  const std::vector<HeldDirectory> pins = TRY(pin_parent_directories(target));
  // Checked again once the ancestors are pinned, because directories may have been made since the
  // first check, and this check now covers the path the pins hold.
  TRY(reject_reparse_path(target));
  const auto nanos = platform::unix_time_nanos();
  if (!nanos) return fail(time_error_text());
  const auto name = file_name_of(target);
  if (!name) return fail("No metadata name");
  const auto pid = static_cast<std::uint64_t>(platform::current_process_id());
  // Example: target "state.json", pid 412 and nanos 9000 give "state.412-9000.tmp"; the pid and
  // time keep concurrent writers from choosing the same name.
  const std::string temp = temporary_file_name(*name, pid, *nanos, form.ending);
  if (form.check_temporary_path) TRY(reject_reparse_path(*parent / temp));

  // A failure here returns directly rather than through discard, because no file of ours exists
  // yet.
  auto file = platform::create_new_file_at(dir, temp);
  if (!file) return fail(file.error().text());
  // From here on a failure takes our temporary file away again: a full disk
  // must not be left fuller by the attempt.
  auto discard = [&](std::string text) -> Result<void> {
    // The file is closed before its name is removed; the unlink result is ignored so that the
    // original error is the one reported.
    file->reset();
    (void)platform::unlink_file_at(dir, temp);
    return fail(std::move(text));
  };
  if (auto written = platform::write_file_bytes(*file, bytes); !written) return discard(written.error().text());
  if (auto flushed = platform::sync(*file); !flushed) return discard(flushed.error().text());
  // Closed only after the flush, so the content is on disk before the rename makes it visible
  // under the target name.
  file->reset();

  // The held parent may have been moved away from the target's path since it
  // was pinned (Linux cannot forbid that); a rename into it would then miss
  // the target.
  if (auto same = platform::verify_same_directory(dir, *parent); !same)
    return discard(replace_failed(target, same.error().text()));
  // Both names are resolved against the same held descriptor, so the rename stays inside one
  // directory; on failure the temporary file is removed and the target keeps its old content.
  if (auto moved = platform::rename_at(dir, temp, dir, *name, platform::RenameMode::replace); !moved)
    return discard(replace_failed(target, moved.error().text()));
  // The rename is durable only once the directory is flushed.
  if (auto flushed = platform::sync(dir); !flushed) return fail(replace_failed(target, flushed.error().text()));
  return ok();
}

}  // namespace

// Example: "archive.tar.gz", pid 7, nanos 5, ending "updating" give "archive.tar.7-5.updating";
// "README" keeps its whole name as the stem, and ".profile" does too, since a dot at position 0 is
// not an extension.
std::string temporary_file_name(std::string_view file_name, std::uint64_t pid, std::uint64_t nanos,
                                std::string_view ending) {
  std::string_view stem = file_name;
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem = file_name.substr(0, dot);
  std::string name(stem);
  name += '.';
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(nanos);
  name += '.';
  name += ending;
  return name;
}

Result<void> write_state_file(const std::filesystem::path& target, std::string_view encoded) {
  return write_atomically(target, encoded, state_form);
}

// The encoded text, not the value, is measured against the state size limit.
Result<void> write_state_value(const std::filesystem::path& target, const base::JsonValue& value) {
  return write_state_file(target, base::write_json(value));
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomically(target, bytes, bytes_form);
}

// The directory is opened first and its path is then read back from the descriptor, so the result
// names the directory actually reached; the file name itself is not resolved, so the file need not
// exist.
Result<std::filesystem::path> canonical_sibling_path(const std::filesystem::path& path) {
  const auto parent = parent_of(path);
  if (!parent) return fail("No metadata parent");
  auto dir = platform::open_directory(*parent);
  if (!dir) return fail(file_error_text(*parent, dir.error()));
  auto canonical = platform::path_of(*dir);
  if (!canonical) return fail(canonical.error().text());
  const auto name = file_name_of(path);
  if (!name) return fail("No metadata name");
  return *canonical / *name;
}

// Both ends are made canonical before anything moves, so the directories opened below are the ones
// their paths resolve to now.
Result<void> replace_file(const std::filesystem::path& temp, const std::filesystem::path& target) {
  const std::filesystem::path from = TRY(canonical_sibling_path(temp));
  const std::filesystem::path to = TRY(canonical_sibling_path(target));
  auto from_dir = platform::open_directory(from.parent_path());
  if (!from_dir) return fail(replace_failed(target, from_dir.error().text()));
  auto to_dir = platform::open_directory(to.parent_path());
  if (!to_dir) return fail(replace_failed(target, to_dir.error().text()));
  const std::string from_name = from.filename().string();
  const std::string to_name = to.filename().string();
  // The moved file's content must be on disk before its new name is.
  if (auto file = platform::open_regular_file_at(*from_dir, from_name)) {
    if (auto flushed = platform::sync(*file); !flushed) return fail(replace_failed(target, flushed.error().text()));
  }
  if (auto moved = platform::rename_at(*from_dir, from_name, *to_dir, to_name, platform::RenameMode::replace); !moved)
    return fail(replace_failed(target, moved.error().text()));
  if (auto flushed = platform::sync(*to_dir); !flushed) return fail(replace_failed(target, flushed.error().text()));
  // When both names share a directory, the one flush above already covers it; otherwise the source
  // directory is flushed as well, so the old name's removal is recorded too.
  if (from.parent_path() != to.parent_path()) {
    if (auto flushed = platform::sync(*from_dir); !flushed) return fail(replace_failed(target, flushed.error().text()));
  }
  return ok();
}

}  // namespace velmora::update_state
