#pragma once
// Where the per-user data directory is, and the claim that keeps it to one
// desktop at a time.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/files/named_guard.hpp"

namespace velmora::backend {

// The variable that names the data directory: read here, and set for the
// backend to the directory the desktop works on.
inline constexpr std::string_view kDataDirVariable = "PELLOMAR_DATA_DIR";

// Whether PELLOMAR_DATA_DIR overrides the data directory: set and not empty.
// An overridden directory is used unchanged; no legacy profile beside it is
// taken over.
bool data_dir_overridden();

// PELLOMAR_DATA_DIR when set and not empty (used unchanged); otherwise the
// per-user application data folder joined with "VelmoraAI". Touches no file.
Result<std::filesystem::path> resolve_persistent_data_dir();

// The persistent data directory after the optional move of the legacy
// profile folder beside it, created and canonicalised.
Result<std::filesystem::path> resolve_private_data_dir();

// The claim on a data directory: held for as long as the desktop works on it.
using DataDirGuard = platform::NamedGuard;

// "Local\PellomarDesktop-" and 16 lowercase hex digits: the 64-bit FNV-1a hash
// of the UTF-8 bytes of the path's text (invalid bytes shown as U+FFFD) after
// full Unicode lower-casing. Two spellings of one folder that differ only in
// letter case give the same name.
std::string data_dir_guard_name(const std::filesystem::path& dir);

// Claims `dir` for this process. A second claim of the same name fails with
// "A desktop instance already owns data directory {dir}. Close it before
// starting another instance."; a claim that cannot be attempted with
// "Cannot create the desktop data ownership guard for {dir}: {why}", where
// {why} names the guard folder that cannot be used and the reason.
Result<DataDirGuard> acquire_data_dir_guard(const std::filesystem::path& dir);

}  // namespace velmora::backend
