/*
 * Checks the hasher in three ways: its one-shot hex digest against known digests, the same digests
 * when a message is fed in pieces of several sizes, and that a hasher starts fresh after
 * finish_hex and after a move.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/sha256.hpp"

namespace velmora::base {
namespace {

struct Vector {
  std::string message;
  const char* digest;
};

// The examples of FIPS 180-2 and the empty message.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, StandardVectors) {
  for (const Vector& v : kVectors) EXPECT_EQ(sha256_hex(v.message), v.digest);
}

TEST(Sha256, StreamingInAnyPiecesEqualsOneShot) {
  for (const Vector& v : kVectors) {
    // 63, 64 and 65 make pieces end just before, on and just after the 64-byte block boundary, so
    // buffering across blocks is exercised.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 4096u}) {
      // One-byte pieces are skipped for the million-byte message only, to keep the run short.
      if (piece == 1 && v.message.size() > 10'000) continue;
      Sha256 hasher;
      for (std::size_t at = 0; at < v.message.size(); at += piece)
        hasher.update(std::string_view(v.message).substr(at, piece));
      EXPECT_EQ(hasher.finish_hex(), v.digest) << "pieces of " << piece;
    }
  }
}

TEST(Sha256, HasherStartsOverAfterFinishing) {
  Sha256 hasher;
  hasher.update("something else");
  (void)hasher.finish_hex();
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(hasher.finish_hex(), kVectors[1].digest);
  // The moved-into hasher has just finished, so it too starts from an empty state.
  Sha256 moved = std::move(hasher);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), kVectors[1].digest);
}

}  // namespace
}  // namespace velmora::base
