/*
 * Builds inventory entries for the tests: file_entry gives an object that passes validation by
 * default, and with_member and without_member derive invalid variants from it. Both take the entry
 * by value, so the base entry is left unchanged.
 */
#pragma once
// Builders of inventory JSON for the tests.

#include <cstdint>
#include <string>

#include "base/json/value.hpp"

namespace velmora::update_state::testing {

// 64 characters, the exact length the digest check demands, in a character set it accepts.
inline const std::string kZeroDigest(64, '0');

inline base::JsonValue file_entry(const std::string& path, std::uint64_t size = 1,
                                  const std::string& sha256 = kZeroDigest) {
  // objectSize is fixed at 1 because the validator rejects an objectSize of zero.
  return base::JsonValue(base::JsonObject{{"path", path},
                                          {"size", size},
                                          {"objectSize", std::uint64_t{1}},
                                          {"sha256", sha256},
                                          {"objectSha256", kZeroDigest}});
}

inline base::JsonValue with_member(base::JsonValue entry, const std::string& key, base::JsonValue value) {
  entry.as_object()[key] = std::move(value);
  return entry;
}

inline base::JsonValue without_member(base::JsonValue entry, const std::string& key) {
  entry.as_object().erase(key);
  return entry;
}

}  // namespace velmora::update_state::testing
