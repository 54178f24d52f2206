#pragma once
// Byte limits under which documents are read. A file read and the parse of
// its bytes always use the same limit.

#include <cstddef>

namespace velmora::update_state {

// The backend's update control record and the health script's result record.
inline constexpr std::size_t kControlRecordLimit = 65'536;
// A decoded signed catalog payload, a distribution record, an installer seed envelope.
inline constexpr std::size_t kCatalogLimit = 262'144;
// Staged and seed descriptors and manifests.
inline constexpr std::size_t kDescriptorLimit = 8'388'608;
// Every state file under .updates and the data directory's documents.
inline constexpr std::size_t kStateFileLimit = 100'663'296;
// Executables read whole as bytes, never parsed.
inline constexpr std::size_t kExecutableLimit = 536'870'912;

}  // namespace velmora::update_state
