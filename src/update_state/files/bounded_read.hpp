#pragma once
// Whole-file reads with a byte limit chosen by the kind of document.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/files/file_digest.hpp"

namespace velmora::update_state {

// The file's bytes. Links on the path are refused (the open itself follows
// none, so a link swapped in after the check fails too); anything but a
// regular file fails without blocking; more than `limit` bytes fails with
// "File limit: {path}" without reading the whole file. A file of exactly
// `limit` bytes is returned.
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit);

// The size and SHA-256 of what read_bounded_file would return, with the same
// refusals and texts, streamed through a fixed block: a file as large as the
// limit never needs that much memory.
Result<StreamDigest> hash_bounded_file(const std::filesystem::path& path, std::uint64_t limit);

// A state file: read_bounded_file and parse_strict_json, both under the
// state-file limit (96 MiB); their texts are passed on.
Result<base::JsonValue> read_json_file(const std::filesystem::path& path);

}  // namespace velmora::update_state
