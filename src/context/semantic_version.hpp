/*
 * Holds a parsed version as three unsigned 64-bit numbers plus the raw pre-release and build
 * texts.
 */
#pragma once
// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (semver.org 2.0.0).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
  // Compares all five fields, including the build text.
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

}  // namespace velmora::context
