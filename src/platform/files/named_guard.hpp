#pragma once
// A claim on a name that one process of the user at a time may hold,
// standing in for a named mutex: an exclusive lock (lock_file.hpp) on a file of
// that name in a folder only this user owns and can enter, so no other user
// can take or block the name. The folder lies below the user's home from the
// user database (~/.local/state/velmora-guards), not below a folder that
// the environment chooses, so every start of the user meets there: a desktop
// session, su and ssh alike. Only a home that cannot hold it (absent, or not
// writable by the user) leaves the choice to the environment: the runtime
// folder, else the state folder below HOME, each only when private to the
// user. The lock ends with its holder, even when the holder is killed; the
// empty file left behind is no claim.

#include <expected>
#include <string>
#include <string_view>

#include "platform/basics/unique_fd.hpp"

namespace velmora::platform {

struct NamedGuard {
  UniqueFd socket;  // the locked file
};

struct NamedGuardFailure {
  enum class Kind {
    held,         // another holder has the name
    unavailable,  // the claim could not be attempted (no usable folder, name too long...)
  } kind;
  // The operating system's error text; for a folder or file that cannot be
  // used, which and why ("guard folder /home/a/.local/state/velmora-guards:
  // mode 0755, not 0700").
  std::string text;
};

// Claims `name`; the claim lasts while the returned guard lives.
std::expected<NamedGuard, NamedGuardFailure> claim_named_guard(std::string_view name);

}  // namespace velmora::platform
