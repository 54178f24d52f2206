#include "platform/basics/unique_fd.hpp"

#include <unistd.h>

namespace velmora::platform {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // close() releases the descriptor even when it reports EINTR on Linux;
  // retrying could close a descriptor another thread has just opened.
  if (old >= 0) ::close(old);
}

}  // namespace velmora::platform
