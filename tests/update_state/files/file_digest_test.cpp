#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/file_digest.hpp"

namespace velmora::update_state {
namespace {

// A file streamed from an open descriptor hashes as its bytes would, at the
// edges of the read block and across several blocks.
TEST(FileDigest, OfAnOpenFileEqualsItsBytes) {
  velmora::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  // Two messages of known digest, then files around the read block checked
  // against the digest of their bytes in memory.
  files.emplace_back("", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  files.emplace_back("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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
