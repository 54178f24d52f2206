#include "update_state/inventory/tree.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/text/utf8.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/files/file_reads.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/parallel_checks.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_state {
namespace {

using platform::EntryKind;
using platform::UniqueFd;

// Reads go through one 64 KiB buffer per worker, so memory stays bounded
// whatever the file size. Larger blocks were measured and gained nothing:
// the hashing, not the read calls, sets the pace.
constexpr std::size_t kReadBlock = kCheckBlock;

// Worker threads for hashing; the tree is usually on one local disk, where
// more readers than cores only add contention.
constexpr unsigned kMaxWorkers = 8;

std::string reparse_refusal(const std::filesystem::path& path) {
  return "Reparse update path: " + platform::display_path(path);
}

// The error text for a file that could not be opened: a link met on the way
// is named as the reparse point it is, anything else is "{path}: {error}".
std::string open_failure(const std::filesystem::path& path, const platform::OsError& error) {
  if (error.link_met()) return file_error_text(path, error);
  return platform::display_path(path) + ": " + error.text();
}

// Whether some listed path lies inside the folder `relative`.
bool lists_inside(const PathSet& listed, const std::string& relative) {
  const std::string prefix = relative + "/";
  auto it = listed.lower_bound(prefix);
  return it != listed.end() && it->starts_with(prefix);
}

struct Walk {
  const PathSet& listed;
  PathSet& found;
  std::uint64_t device;
  std::uint64_t mount_id;
};

Result<void> walk_held(Walk& walk, const UniqueFd& dir, const std::filesystem::path& dir_path,
                       const std::string& prefix) {
  auto names = platform::list_directory(dir);
  if (!names) return fail(names.error().text());
  for (const std::string& name : *names) {
    const std::filesystem::path full = dir_path / name;
    auto info = platform::entry_info_at(dir, name);
    if (!info) return fail(info.error().text());
    // A link, or the root of another mount (the Linux forms of a reparse
    // point), is refused wherever it points.
    if (info->kind == EntryKind::symlink || info->device != walk.device || info->mount_id != walk.mount_id)
      return fail(reparse_refusal(full));
    std::string relative = prefix + name;
    if (!base::is_valid_utf8(relative)) return fail("Non-Unicode path");
    if (info->kind == EntryKind::directory) {
      if (!lists_inside(walk.listed, relative)) return fail("Unexpected update directory");
      auto sub = platform::open_directory_at(dir, name);
      if (!sub) return fail(file_error_text(full, sub.error()));
      TRY(walk_held(walk, *sub, full, relative + "/"));
    } else {
      if (!walk.listed.contains(relative)) return fail("Unexpected update inventory entry");
      walk.found.insert(std::move(relative));
    }
  }
  return ok();
}

Result<void> walk_from(const UniqueFd& dir, const std::filesystem::path& dir_path, const std::string& prefix,
                       PathSet& found, const PathSet& listed) {
  auto info = platform::entry_info(dir);
  if (!info) return fail(info.error().text());
  Walk walk{listed, found, info->device, info->mount_id};
  return walk_held(walk, dir, dir_path, prefix);
}

// Steps shared by the single-file check and the tree check, on an open file:
// the length from metadata, then the content streamed through SHA-256.
Result<void> hash_open_file(const UniqueFd& file, const std::filesystem::path& path, std::uint64_t size,
                            const base::JsonValue& entry, std::span<char> buffer) {
  auto info = platform::entry_info(file);
  if (!info) return fail(info.error().text());
  if (info->size != size)
    return fail("Update size mismatch: " + platform::display_path(path) + " (expected " + std::to_string(size) +
                " bytes, found " + std::to_string(info->size) + ")");
  base::Sha256 hasher;
  std::uint64_t count = 0;
  while (true) {
    // Never ask for more than one byte past the listed size: that byte is
    // enough to know the file grew.
    const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), size - count + 1);
    auto read = platform::read_some(file, buffer.first(static_cast<std::size_t>(wanted)));
    if (!read) return fail(platform::os_error_text(read.error()));
    if (*read == 0) break;
    count += *read;
    if (count > size) return fail("Update file grew");
    hasher.update(std::string_view(buffer.data(), *read));
  }
  const std::string digest = hasher.finish_hex();
  if (count == size) {
    const std::string_view expected = TRY(base::require_string_field(entry, "sha256"));
    if (expected == digest) return ok();
  }
  return fail("Update hash mismatch: " + platform::display_path(path));
}

// One listed file of a tree, prepared in inventory order before any read.
struct FileJob {
  std::filesystem::path relative;
  std::filesystem::path full;
  std::uint64_t size = 0;
  const base::JsonValue* entry = nullptr;
};

Result<void> verify_job(const UniqueFd& root, const FileJob& job, std::span<char> buffer) {
  auto file = platform::open_regular_file_beneath(root, job.relative);
  if (!file) return fail(open_failure(job.full, file.error()));
  return hash_open_file(*file, job.full, job.size, *job.entry, buffer);
}

// Verifies every job; the error returned is that of the lowest-numbered
// failing job, whatever order the workers happened to run in.
Result<void> verify_jobs(const UniqueFd& root, const std::vector<FileJob>& jobs) {
  return check_in_parallel(
      jobs.size(), kMaxWorkers, [&](std::size_t index) { return jobs[index].size; },
      [&](std::size_t index, std::span<char> buffer) { return verify_job(root, jobs[index], buffer); });
}

}  // namespace

PathSet collect_sorted_names(std::span<const base::JsonValue> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const base::JsonValue& entry : entries) {
    if (auto path = base::require_string_field(entry, "path")) names.emplace_back(*path);
  }
  std::sort(names.begin(), names.end());
  return PathSet(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

Result<void> walk_inventory_tree(const std::filesystem::path& base, const std::filesystem::path& directory,
                                 PathSet& found, const PathSet& listed) {
  auto dir = platform::open_directory(directory);
  if (!dir) return fail(file_error_text(directory, dir.error()));
  std::string prefix = directory.lexically_relative(base).generic_string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += "/";
  return walk_from(*dir, directory, prefix, found, listed);
}

Result<void> verify_update_file(const std::filesystem::path& path, const base::JsonValue& entry) {
  TRY(reject_reparse_path(path));
  const std::uint64_t size = TRY(base::require_u64_field(entry, "size", kMaxUpdateFileSize, true));
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = platform::open_directory(parent);
  if (!dir) return fail(open_failure(path, dir.error()));
  auto file = platform::open_regular_file_beneath(*dir, path.filename());
  if (!file) return fail(open_failure(path, file.error()));
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBlock);
  return hash_open_file(*file, path, size, entry, std::span<char>(buffer.get(), kReadBlock));
}

Result<void> verify_update_file_beneath(const UniqueFd& root, const std::filesystem::path& root_path,
                                        const std::filesystem::path& relative, const base::JsonValue& entry,
                                        std::span<char> buffer) {
  const std::uint64_t size = TRY(base::require_u64_field(entry, "size", kMaxUpdateFileSize, true));
  auto file = platform::open_regular_file_beneath(root, relative);
  if (!file) return verify_update_file(root_path / relative, entry);
  return hash_open_file(*file, root_path / relative, size, entry, buffer);
}

Result<void> verify_inventory_tree(const std::filesystem::path& root, const base::JsonValue& files) {
  const std::span<const base::JsonValue> entries = TRY(validate_file_inventory(files, kMaxApplicationFiles));
  TRY(reject_reparse_path(root));
  // Everything below is relative to this one held handle, so the tree that
  // is hashed is the tree that was walked even if the path is re-pointed.
  auto held = platform::open_directory(root);
  if (!held) return fail(file_error_text(root, held.error()));

  const PathSet listed = collect_sorted_names(entries);
  PathSet found;
  TRY(walk_from(*held, root, "", found, listed));
  if (found != listed) return fail("Incomplete update inventory");

  std::vector<FileJob> jobs;
  jobs.reserve(entries.size());
  for (const base::JsonValue& entry : entries) {
    const std::string_view path = TRY(base::require_string_field(entry, "path"));
    FileJob job;
    job.relative = TRY(safe_update_path(path));
    job.full = root / job.relative;
    job.size = TRY(base::require_u64_field(entry, "size", kMaxUpdateFileSize, true));
    job.entry = &entry;
    jobs.push_back(std::move(job));
  }
  return verify_jobs(*held, jobs);
}

}  // namespace velmora::update_state
