#pragma once
// Builders of inventory JSON for the tests.

#include <cstdint>
#include <string>

#include "update_state/json/value.hpp"

namespace velmora::update_state::testing {

inline const std::string kZeroDigest(64, '0');

inline JsonValue file_entry(const std::string& path, std::uint64_t size = 1, const std::string& sha256 = kZeroDigest) {
  return JsonValue(JsonObject{{"path", path},
                              {"size", size},
                              {"objectSize", std::uint64_t{1}},
                              {"sha256", sha256},
                              {"objectSha256", kZeroDigest}});
}

inline JsonValue with_member(JsonValue entry, const std::string& key, JsonValue value) {
  entry.as_object()[key] = std::move(value);
  return entry;
}

inline JsonValue without_member(JsonValue entry, const std::string& key) {
  entry.as_object().erase(key);
  return entry;
}

}  // namespace velmora::update_state::testing
