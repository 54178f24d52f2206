#pragma once
// The hash of the embedded-file table: FNV-1a (64 bit) started from a seed
// that the build tool picks so that every key lands in a slot of its own.
// Shared by the build tool and the lookup, so both agree bit for bit.

#include <cstdint>
#include <string_view>

namespace velmora::context {

constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 29);
}

}  // namespace velmora::context
