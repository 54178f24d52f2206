/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns it as lowercase hex. Sha256 owns
 * one EVP context inside a heap-held Context, so a hasher can be moved but never copied; update()
 * feeds bytes and finish_hex() finalizes, then re-initializes the context so the same object can
 * hash again. sha256_of_stream drives one hasher over a file in blocks up to a byte cap, and
 * sha256_hex_of and sha256_hex_of_file build on it. A failed EVP call is thrown as std::bad_alloc,
 * while a failed open or read comes back as a Result error.
 */
#include "update_state/json/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/pipe_io.hpp"

namespace velmora::update_state {
namespace {

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so a 32-byte SHA-256 digest
// gives 64 characters.
std::string hex(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// With a valid context and the built-in SHA-256 these calls fail only when
// memory runs out.
void require(int status) {
  if (status != 1) throw std::bad_alloc();
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() {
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
  // Re-initializing straight after finalizing is what lets the next update() begin a fresh digest
  // instead of writing into a finished context.
  require(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
  return hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr));
  return hex(digest, length);
}

Result<StreamDigest> sha256_of_stream(const platform::UniqueFd& file, std::uint64_t max_bytes) {
  // Large blocks keep the read calls out of the way of the hashing, which
  // runs at well over 1 GB/s; the block is not zeroed, only read into.
  constexpr std::size_t kBlock = 1 << 20;
  const std::unique_ptr<char[]> block(new char[kBlock]);
  Sha256 hasher;
  StreamDigest digest;
  while (digest.size < max_bytes) {
    // The request is capped so the total never passes max_bytes: with a cap of 1,500,000, the
    // first read asks for 1,048,576 bytes and the second for 451,424. read_some may return fewer,
    // and the loop simply asks again.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, max_bytes - digest.size));
    auto count = platform::read_some(file, std::span<char>(block.get(), wanted));
    if (!count) return fail(platform::os_error_text(count.error()));
    // A zero count means end of file, so size stays below the cap for a file that fits.
    if (*count == 0) break;
    digest.size += *count;
    hasher.update(std::string_view(block.get(), *count));
  }
  digest.sha256 = hasher.finish_hex();
  return digest;
}

Result<std::string> sha256_hex_of(const platform::UniqueFd& file) {
  // The largest uint64 works as no cap at all, so the file is read to its end.
  StreamDigest digest = TRY(sha256_of_stream(file, std::numeric_limits<std::uint64_t>::max()));
  return std::move(digest.sha256);
}

Result<std::string> sha256_hex_of_file(const std::filesystem::path& path) {
  auto file = platform::open_regular_file(path);
  if (!file) return fail(file.error().text());
  return sha256_hex_of(*file);
}

}  // namespace velmora::update_state
