#pragma once
// The table of embedded front-end files: three brotli streams compiled into
// the program, found by a perfect hash and decoded on every request.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::context {

struct AssetEntry {
  std::string_view key;                  // "/splash.html"
  std::span<const std::uint8_t> stored;  // brotli stream
};

struct FrontendAssets {
  // Slots of the perfect hash, in read-only data; an empty key marks an
  // empty slot. The count is a power of two.
  std::span<const AssetEntry> slots;
  std::uint64_t seed = 0;
  // Content-security-policy hashes for every page, and per page: none.
  std::vector<std::string> global_csp_hashes;
  std::map<std::string, std::vector<std::string>> page_csp_hashes;

  // The decoded bytes of `key`, nullopt when the table has no such key, or
  // the decoder's error for a damaged stream.
  Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view key) const;
  // Every entry with its decoded bytes (or decoding error).
  void for_each(const std::function<void(std::string_view key, Result<std::vector<std::uint8_t>>)>& fn) const;
  // Always none: there is no content-security policy.
  std::optional<std::vector<std::string>> csp_hashes(std::string_view key) const;
  // Run when the application starts: nothing to do.
  void setup() const {}
};

// The table compiled into the program.
FrontendAssets frontend_assets();

// Decodes one complete brotli stream (RFC 7932).
Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace velmora::context
