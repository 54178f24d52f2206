#pragma once
// File identities of the recovery: the text "{device}:{index}" that names a
// file or folder across renames, so that a later step, or a later run after a
// crash, can tell whether the object it finds is the one it recorded.

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/files/files.hpp"

namespace velmora::update_recovery {

// The text of a system error: "{message} (os error {code})", or the error's
// own message when it carries no code.
std::string io_error_text(const platform::OsError& error);

// The identity of an open file or folder; the same text directory_identity
// gives for a folder.
Result<std::string> file_identity_text(const platform::UniqueFd& handle);

// The identity of whatever lies at `path` (file, folder or anything else),
// never through a link: a link on the path or at it is refused ("Reparse
// update path: {path}", or "Reparse recovery identity" for a link put in
// place after that check). An absent path gives the system's not-found text.
Result<std::string> recovery_identity(const std::filesystem::path& path);

}  // namespace velmora::update_recovery
