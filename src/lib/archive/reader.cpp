/*
 * Implements the byte sources. The default Skip reads and drops bytes, while StringReader and
 * FileReader skip by moving their position. FileReader keeps its own position and remaining count
 * and reads with pread, so the descriptor's offset is neither used nor moved.
 */
#include "lib/archive/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace archive {

base::Result<void> Reader::Skip(int64_t n) {
  char buf[64 << 10];
  // A count of zero or less succeeds at once; a source that ends early fails with unexpected EOF.
  while (n > 0) {
    auto got = Read(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail("unexpected EOF");
    n -= static_cast<int64_t>(*got);
  }
  return {};
}

base::Result<size_t> StringReader::Read(char* buf, size_t size) {
  size_t n = std::min(size, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

base::Result<void> StringReader::Skip(int64_t n) {
  // Negative counts fail as well, rather than moving backwards.
  if (n < 0 || static_cast<uint64_t>(n) > data_.size()) return base::Fail("unexpected EOF");
  data_.remove_prefix(static_cast<size_t>(n));
  return {};
}

FileReader::FileReader(int fd, int64_t offset, int64_t size) : fd_(fd), pos_(offset), left_(size) {
  // A size of -1 becomes the regular file's length past `offset`, never below 0. For other kinds
  // of file it stays -1, and reads go on until pread returns 0.
  if (left_ >= 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) left_ = std::max<int64_t>(0, st.st_size - offset);
}

base::Result<size_t> FileReader::Read(char* buf, size_t size) {
  if (left_ >= 0) size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left_));
  if (size == 0) return size_t{0};
  for (;;) {
    // Interrupted reads are retried; a short read is returned as it is.
    ssize_t n = ::pread(fd_, buf, size, pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    pos_ += n;
    if (left_ >= 0) left_ -= n;
    return static_cast<size_t>(n);
  }
}

base::Result<void> FileReader::Skip(int64_t n) {
  // Without a known length, skipping has to read in order to find out whether enough bytes remain.
  if (left_ < 0) return Reader::Skip(n);
  if (n < 0 || n > left_) return base::Fail("unexpected EOF");
  pos_ += n;
  left_ -= n;
  return {};
}

base::Result<void> Drain(Reader& in) {
  char buf[64 << 10];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace archive
