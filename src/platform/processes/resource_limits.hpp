#pragma once
// Limits the system puts on this process.

#include "platform/files/files.hpp"

namespace velmora::platform {

// Raises the soft limit on open descriptors to the hard limit, as a program
// that may hold many files at once should do at start: the usual soft limit
// of 1,024 is a compatibility default, not a budget. Calling it again, or
// with the limits already equal, changes nothing.
OsResult<void> raise_open_file_limit();

}  // namespace velmora::platform
