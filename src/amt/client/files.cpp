/*
 * Reads and writes whole files through raw POSIX descriptors, and each error carries the
 * operation, the path and the errno. Both readers pass their open descriptor to ReadOpened, which
 * reads to end of file and closes the descriptor on every path.
 */
#include "amt/client/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace amt::client {

namespace {

// Takes ownership of fd and closes it after success and after a read error alike; EINTR restarts
// the read.
base::Result<std::string> ReadOpened(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return ReadOpened(fd, path);
}

base::Result<std::string> ReadFileNoFollow(const std::string& path) {
  // O_NOFOLLOW makes open fail on a symbolic link in the last component; O_NONBLOCK keeps the open
  // of a FIFO from blocking before fstat can reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("open " + path + ": not a regular file");
  }
  return ReadOpened(fd, path);
}

base::Result<void> WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // O_TRUNC drops existing content; mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  // An existing file keeps its old mode through open(); the content may be private.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("chmod " + path, err));
  }
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked, so the loop resumes at off until all of data is
    // written.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write " + path, err));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is reported, because a deferred write error can first surface there.
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return {};
}

}  // namespace amt::client
