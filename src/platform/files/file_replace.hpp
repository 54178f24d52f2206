#pragma once
// Writing a small file that another program polls for, without writing into
// whatever file stood at its name: the bytes go to a new file under a
// temporary name beside it, which is then renamed over the name. A hard link
// at the name (another name of someone else's file, which O_NOFOLLOW does not
// stop) is replaced, never written through, and a reader of the name sees
// either the old file or the whole new one, never a half-written one.

#include <string_view>

#include "platform/files/files.hpp"

namespace velmora::platform {

// Puts `bytes` at `name` in the held folder `dir`. A link, folder, FIFO or
// other non-regular entry at the name is refused as before any write
// (require_regular_kind) and left as it is. The temporary file is
// "." + name + ".{pid}-{n}.tmp"; a failed attempt removes it again.
OsResult<void> replace_file_at(const UniqueFd& dir, std::string_view name, std::string_view bytes);

}  // namespace velmora::platform
