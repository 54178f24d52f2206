#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "update_state/files/file_digest.hpp"

namespace velmora::update_state {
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

// A file streamed from an open descriptor hashes as its bytes would, at the
// edges of the read block and across several blocks.
TEST(FileDigest, OfAnOpenFileEqualsItsBytes) {
  velmora::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  for (const Vector& v : kVectors) files.emplace_back(v.message, v.digest);
  for (std::size_t size : {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, (3u << 20) + 17}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    files.emplace_back(bytes, base::sha256_hex(bytes));
  }
  for (const auto& [bytes, digest] : files) {
    SCOPED_TRACE(bytes.size());
    velmora::testing::write_text(dir / "file", bytes);
    auto file = platform::open_regular_file(dir / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(sha256_hex_of(*file).value_or("failed"), digest);
  }
}

TEST(FileDigest, OfAnUnreadableHandleGivesTheSystemsText) {
  velmora::testing::TempDir dir;
  auto folder = platform::open_directory(dir.path());
  ASSERT_TRUE(folder);
  auto digest = sha256_hex_of(*folder);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmora::update_state
