#pragma once
// Base64 with the standard alphabet and "=" padding, in its one canonical
// form: exactly the text that encoding the decoded bytes gives.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::base {

// The bytes `text` stands for. Failures, the first one found:
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet
//                                               or a misplaced "="
//   "Invalid input length: {length}"            one symbol after the last group
//   "Invalid last symbol {byte}, offset {offset}."  non-zero unused bits
//   "Invalid padding"                           missing or wrong padding
//   "Noncanonical base64"                       decodes, but is not what
//                                               encoding gives back
// The empty text is the empty byte string.
Result<std::string> decode_canonical_base64(std::string_view text);

// Standard alphabet, "=" padding, no line breaks.
std::string encode_base64(std::string_view bytes);

}  // namespace velmora::base
