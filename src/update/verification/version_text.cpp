/*
 * Checks the shape in two passes over the text; empty text has one part and fails, while "1.2.3"
 * has three parts and passes.
 */
#include "update/verification/version_text.hpp"

#include <algorithm>

namespace velmora::update {

std::size_t count_dot_parts(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '.')) + 1;
}

bool has_non_version_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c != '.' && (c < '0' || c > '9'); });
}

bool is_version_text(std::string_view text) { return count_dot_parts(text) == 3 && !has_non_version_char(text); }

}  // namespace velmora::update
