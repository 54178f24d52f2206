#pragma once
// SHA-256 as 64 lowercase hex digits, in one call or fed piece by piece.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::base {

std::string sha256_hex(std::string_view bytes);

// For content too large to hold at once: feed it with update() in any
// pieces, then finish_hex() once; the result equals sha256_hex of the whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace velmora::base
