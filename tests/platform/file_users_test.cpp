#include "platform/files/file_users.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/temp_dir.hpp"

namespace velmora::platform {
namespace {

TEST(FlockHolderInLine, NamesTheHolderOfAWholeFileLockOnThatFileOnly) {
  // An NVMe partition: major 259, minor 3, written in hex as the kernel does.
  const LockedFile file{259, 3, 5309421};
  struct Case {
    const char* line;
    std::optional<long> holder;
  };
  const Case cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 2274 103:03:5309421 0 EOF", 2274},
      {"7: FLOCK  ADVISORY  READ 31 103:03:5309421 0 EOF", 31},
      // A holder from another pid namespace, or a remote one.
      {"1: FLOCK  ADVISORY  WRITE 0 103:03:5309421 0 EOF", 0},
      {"1: FLOCK  ADVISORY  WRITE -1 103:03:5309421 0 EOF", -1},
      // A process waiting for the lock holds nothing.
      {"1: -> FLOCK  ADVISORY  WRITE 2275 103:03:5309421 0 EOF", std::nullopt},
      // Record locks and leases are other locks than the one taken here.
      {"2: POSIX  ADVISORY  WRITE 2274 103:03:5309421 0 EOF", std::nullopt},
      {"3: OFDLCK ADVISORY  WRITE -1 103:03:5309421 0 EOF", std::nullopt},
      {"4: LEASE  ACTIVE    READ 2274 103:03:5309421 0 EOF", std::nullopt},
      // Another file: inode, minor or major differ, or the numbers read as decimal.
      {"1: FLOCK  ADVISORY  WRITE 2274 103:03:5309422 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 2274 103:13:5309421 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 2274 fe:03:5309421 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 2274 259:3:5309421 0 EOF", std::nullopt},
      // Nothing that can be read.
      {"1: FLOCK  ADVISORY  WRITE 2274 <none>:0 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE x 103:03:5309421 0 EOF", std::nullopt},
      {"1: FLOCK", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(flock_holder_in_line(c.line, file), c.holder) << c.line;
}

TEST(WholeFileLockHolder, TellsAHolderOfThisUserFromNone) {
  testing::TempDir dir;
  const auto path = dir / "held";
  UniqueFd mine(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(mine && other);
  // Nobody holds it: there is no holder to tell.
  EXPECT_EQ(whole_file_lock_holder(other), LockHolder::unknown);
  ASSERT_EQ(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(whole_file_lock_holder(other), LockHolder::this_user);
  // A record lock on the file is not the lock looked for.
  ASSERT_EQ(::flock(mine.get(), LOCK_UN), 0);
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(mine.get(), F_OFD_SETLK, &record), 0);
  EXPECT_EQ(whole_file_lock_holder(other), LockHolder::unknown);
}

}  // namespace
}  // namespace velmora::platform
