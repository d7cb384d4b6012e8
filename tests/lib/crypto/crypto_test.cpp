#include "lib/crypto/sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "lib/crypto/fips.h"

namespace crypto {
namespace {

TEST(Sha256Test, KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Digest("{}"), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  Sha256 h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string path = ::testing::TempDir() + "/digest-file";
  std::string content(3 * 1024 * 1024 + 7, 'x');
  std::ofstream(path, std::ios::binary) << content;
  auto d = DigestFile(path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->digest, Sha256Digest(content));
  EXPECT_EQ(d->size, content.size());
  // The descriptor form reads from the current offset and honours cancellation.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
  auto tail = DigestFd(base::Context::Background(), fd, path);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->digest, Sha256Digest(content.substr(7)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto canceled = DigestFd(ctx, fd, path);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));
  ::close(fd);
  std::remove(path.c_str());
  EXPECT_TRUE(IsNotExist(DigestFile(path).error()));

  EXPECT_TRUE(IsSha256Digest(Sha256Digest("x")));
  EXPECT_FALSE(IsSha256Digest("sha256:ABC"));
}

TEST(FipsTest, OffOnlyWhenSwitchedOff) {
  // Debian has no FIPS provider, so the program's switch alone decides; the
  // module reads no environment of its own.
  setenv("VUSK_FIPS140", "off", 1);
  EXPECT_TRUE(FipsEnabled(false));
  unsetenv("VUSK_FIPS140");
  EXPECT_FALSE(FipsEnabled(true));
}

}  // namespace
}  // namespace crypto
