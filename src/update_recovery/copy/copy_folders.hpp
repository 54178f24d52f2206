#pragma once
// The folders a run of verified copies works in, held between files.
//
// A copy must read from a source folder and write into a destination folder
// that were reached without a link and are held, with the folders above
// them, while the file is copied. Copying a tree file by file, the same
// folders come back again and again: each is opened once through its held
// parent, refusing a link, and every file is then opened or created
// relative to the held folders, so a link or folder swapped in later on the
// path is never followed. Each new file is only checked itself (no link at
// its name).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::update_recovery {

// When a copy reaches the disk: flushed by itself before it returns, or
// with the rest of its run by CopyFolders::flush_written, which the copy
// then needs before it counts.
enum class CopyFlush { this_file, with_run };

// Folders held by path, each opened through its held parent without
// following a link, so a folder once checked is checked again only when it
// has dropped out of the most recently used `kHeldFolders`. The folders of
// the one in use are always held with it.
class FolderChain {
 public:
  static constexpr std::size_t kHeldFolders = 48;

  // `create`: missing folders are made, each flushed into its parent at once
  // for CopyFlush::this_file, with the run otherwise.
  FolderChain(bool create, CopyFlush flush) : create_(create), flush_(flush) {}

  // The held folder at `path`, opened (and, for a chain that creates, made
  // with its missing ancestors) when not held: "Reparse update path:
  // {folder}" for a link on the way, "Invalid recovery parent handle" for a
  // non-folder, system texts.
  Result<const platform::UniqueFd*> folder(const std::filesystem::path& path);

 private:
  struct Held {
    platform::UniqueFd fd;
    std::uint64_t last_use = 0;
  };
  bool create_;
  CopyFlush flush_;
  std::uint64_t clock_ = 0;
  std::map<std::filesystem::path, Held> held_;

  Result<platform::UniqueFd> open_below(const platform::UniqueFd& parent, const std::filesystem::path& path,
                                        const std::string& name);
  void forget_least_used(const std::filesystem::path& keep);
};

class CopyFolders {
 public:
  explicit CopyFolders(CopyFlush flush) : flush_(flush), destinations_(true, flush) {}

  // The source folder of `source`: the chain's texts, or reject_reparse_path
  // texts for the source itself.
  Result<const platform::UniqueFd*> source_folder(const std::filesystem::path& source);
  // The destination folder of `destination`, created with its missing
  // ancestors: the chain's texts, "No recovery parent" and "No recovery
  // destination parent".
  Result<const platform::UniqueFd*> destination_folder(const std::filesystem::path& destination);

  // Flushes every file system written to since the last flush, once each.
  Result<void> flush_written();
  CopyFlush flush() const { return flush_; }

 private:
  CopyFlush flush_;
  FolderChain sources_{false, CopyFlush::with_run};
  FolderChain destinations_;
  // One folder of each file system written to, by device.
  std::map<std::uint64_t, platform::UniqueFd> written_;

  Result<void> remember_written(const platform::UniqueFd& folder);
};

// copy_verified_file inside a run: the folders come from `folders`, and so
// does the moment the copy reaches the disk; the bytes pass through
// `buffer`. The texts are copy_verified_file's.
Result<void> copy_verified_file_in(CopyFolders& folders, const std::filesystem::path& source,
                                   const std::filesystem::path& destination, const base::JsonValue& entry,
                                   std::span<char> buffer);

}  // namespace velmora::update_recovery
