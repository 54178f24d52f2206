#pragma once
// Version texts of releases and clients: exactly two dots and nothing but
// ASCII digits and dots ("0.5.5"; the parts may be empty, so "1..2" passes).

#include <cstddef>
#include <string_view>

namespace velmora::update {

// The number of '.'-separated parts, empty parts included (dots + 1).
std::size_t count_dot_parts(std::string_view text);

// True when the text holds a character other than '0'-'9' and '.'.
bool has_non_version_char(std::string_view text);

// Both rules together.
bool is_version_text(std::string_view text);

}  // namespace velmora::update
