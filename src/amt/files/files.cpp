#include "amt/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/file.h"

namespace amt::files {

base::Result<std::string> ReadFileNoFollow(const std::string& path) {
  auto fd = base::OpenFile(path, O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("open " + path + ": not a regular file");
  return base::ReadAll(fd->get(), path);
}

base::Result<void> WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  // An existing file keeps its old mode through open(); the content may be private.
  if (::fchmod(fd.get(), mode) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  if (auto ok = base::WriteAll(fd.get(), data); !ok) return base::FailWrap(ok.error(), "write " + path);
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return {};
}

}  // namespace amt::files
