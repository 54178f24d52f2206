#include "platform/named_guard.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/os_error.hpp"

namespace velmora::platform {

std::expected<NamedGuard, NamedGuardFailure> claim_named_guard(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading zero byte puts the name in the abstract namespace; the
  // name's length is given by the address length, not by a terminator.
  if (name.empty() || name.size() + 1 > sizeof(address.sun_path))
    return std::unexpected(NamedGuardFailure{NamedGuardFailure::Kind::unavailable, os_error_text(ENAMETOOLONG)});
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(NamedGuardFailure{NamedGuardFailure::Kind::unavailable, last_os_error_text()});
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    return std::unexpected(
        NamedGuardFailure{error == EADDRINUSE ? NamedGuardFailure::Kind::held : NamedGuardFailure::Kind::unavailable,
                          os_error_text(error)});
  }
  return NamedGuard{std::move(socket)};
}

}  // namespace velmora::platform
