#pragma once
// Locale-independent conversion of a JSON number literal to a double.

#include <optional>
#include <string_view>

namespace velmora::base {

// The double nearest to `literal` (an RFC 8259 number), or nullopt when its
// magnitude is too large for a finite double. Literals that underflow give
// zero (or a subnormal) with the literal's sign.
std::optional<double> parse_json_float(std::string_view literal);

}  // namespace velmora::base
