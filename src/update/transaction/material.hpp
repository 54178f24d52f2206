#pragma once
// Members of verified update material as the transaction reads them.

#include <string>

#include "core/result.hpp"
#include "update_state/json/value.hpp"

namespace velmora::update {

// The member `key` of `value`, or a null value when it has none (or is no
// object). The result refers into `value` or to a value that lives forever.
const update_state::JsonValue& member_or_null(const update_state::JsonValue& value, const std::string& key);

// The distribution.json bytes an application descriptor carries:
// `distribution.bytesBase64` decoded ("Missing string: bytesBase64", the
// decoder's texts).
Result<std::string> distribution_bytes(const update_state::JsonValue& app);

}  // namespace velmora::update
