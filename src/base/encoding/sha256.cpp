/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes the digest as lowercase hex.
 * sha256_hex hashes in a single call. Sha256 keeps an EVP context behind a pointer: update feeds
 * it pieces, and finish_hex closes the context and opens it again.
 */
#include "base/encoding/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace velmora::base {
namespace {

std::string hex(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first, so byte 0xAB becomes "ab".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// With a valid context and the built-in SHA-256 these calls fail only when
// memory runs out.
void require(int status) {
  // EVP calls report success as 1; any other status becomes std::bad_alloc.
  if (status != 1) throw std::bad_alloc();
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() {
    // EVP_MD_CTX_new gives null when it cannot allocate.
    if (ctx == nullptr) throw std::bad_alloc();
    require(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { require(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size())); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  require(EVP_DigestFinal_ex(context_->ctx, digest, &length));
  // Initialising again right after finishing lets the same object hash a new stream without being
  // rebuilt.
  require(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
  return hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr));
  return hex(digest, length);
}

}  // namespace velmora::base
