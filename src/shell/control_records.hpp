#pragma once
// The records a ready backend may print on its stdout to ask the desktop for
// what it cannot do from inside its own process: apply a staged update in
// place, or hand the installation over to an external setup program.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::shell {

inline constexpr std::size_t kControlRecordLimit = 65536;

// {"type":"apply","txId":…,"digest":…}: exactly these three members.
struct UpdateControlRecord {
  std::string txId;
  std::string digest;
};

// Whether a later line of a backend asks for an update: one JSON value
// (ordinary reader) that is an object with a member `type`, whatever it
// holds. Anything else is no control record and is ignored.
bool is_update_request(std::string_view line);

// The request read strictly, or the first failing check's text: the strict
// reader's error, "Update control record must be an object", "Unsupported
// update control record", "Missing update tx id", "Missing update digest",
// "Invalid update control record".
Result<UpdateControlRecord> parse_update_control_record(std::string_view line);

// The setup program of {"type":"install","path":…} (other members are
// ignored) when its path is absolute; none for anything else.
std::optional<std::string> parse_installer_handoff(std::string_view line);

// The path when it has a Windows root (drive letter, colon and separator; a
// UNC share; a \\?\ or \\.\ path) or, on this system, begins with "/"; none
// otherwise (relative, drive-relative, or rooted without a drive).
std::optional<std::string> keep_absolute_path(std::optional<std::string> path);

}  // namespace velmora::shell
