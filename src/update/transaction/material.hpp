#pragma once
// Members of verified update material as the transaction reads them.

#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update {

// The distribution.json bytes an application descriptor carries:
// `distribution.bytesBase64` decoded ("Missing string: bytesBase64", the
// decoder's texts).
Result<std::string> distribution_bytes(const base::JsonValue& app);

}  // namespace velmora::update
