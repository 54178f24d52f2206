#pragma once
// A second descriptor of the same open file description, for holders that
// must keep an object open after handing the first descriptor to a caller.

#include "platform/files/files.hpp"

namespace velmora::platform {

// A close-on-exec duplicate of `fd`.
OsResult<UniqueFd> duplicate_fd(const UniqueFd& fd);

// A new descriptor of the directory held by `dir` (which may be a handle
// opened for metadata only), open for reading, listing and flushing. No path
// is resolved, so it is the same directory even if it was moved.
OsResult<UniqueFd> reopen_directory(const UniqueFd& dir);

}  // namespace velmora::platform
