#pragma once
// Parent and file name of a path as the state files use them: a trailing
// separator is ignored ("/a/b/" is the entry b in /a), the root and a bare
// name have no parent, and "." or ".." are no file name.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/files.hpp"

namespace velmora::update_state {

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// Component-wise prefix of two resolved paths: "/a/bc" is not inside "/a/b";
// a path is inside itself.
bool path_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The text for a failed open or metadata read of `path`: a link met on the
// way is named as a reparse refusal, anything else is the system's text.
std::string file_error_text(const std::filesystem::path& path, const platform::OsError& error);

}  // namespace velmora::update_state
