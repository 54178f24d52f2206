#pragma once
// A claim on a name that one process at a time may hold, standing in for a
// session-wide named mutex: a Unix socket bound to that name in the abstract
// namespace. The kernel drops the name when the last descriptor of the
// socket closes, so the claim ends with its holder, even when the holder is
// killed; no file is left behind.

#include <expected>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace velmora::platform {

struct NamedGuard {
  UniqueFd socket;
};

struct NamedGuardFailure {
  enum class Kind {
    held,         // another holder has the name
    unavailable,  // the claim could not be attempted (no socket, name too long...)
  } kind;
  std::string text;  // the operating system's error text
};

// Claims `name`; the claim lasts while the returned guard lives.
std::expected<NamedGuard, NamedGuardFailure> claim_named_guard(std::string_view name);

}  // namespace velmora::platform
