#include "lib/oci/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/base/format.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/copy.h"
#include "lib/oci/registry.h"

namespace oci {
namespace {

constexpr int64_t kChunk = 1 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

base::Error Errno(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno), errno == ENOENT ? base::ErrorKind::kNotFound
                                                                         : base::ErrorKind::kIO);
}

std::string JoinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Lexical components of a relative path, ".." resolved. nullopt when the
// path climbs above its start, or holds a NUL, which would cut the name the
// system sees short of the one checked here.
std::optional<std::vector<std::string>> CleanParts(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& c : base::Split(std::string(path), "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  return parts;
}

bool HasPrefix(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  if (parts.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) return false;
  }
  return true;
}

std::string Under(const std::string& root, const std::vector<std::string>& parts) {
  return parts.empty() ? root : root + "/" + JoinParts(parts, parts.size());
}

enum class Walk { kOpen, kCreate };

struct WalkError {
  base::Error error;
  bool symlink = false;
  std::vector<std::string> at;  // the components up to the one that failed
};

// Opens the directory `parts` below `dirfd` without following any symbolic
// link; creates missing directories with `mode` when asked.
std::expected<Fd, WalkError> OpenDir(int dirfd, const std::vector<std::string>& parts, size_t n, Walk how,
                                     mode_t mode = 0755) {
  Fd cur(::dup(dirfd));
  if (cur.get() < 0) return std::unexpected(WalkError{Errno("dup"), false, {}});
  for (size_t i = 0; i < n; ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && how == Walk::kCreate) {
      if (::mkdirat(cur.get(), name, mode) < 0 && errno != EEXIST) {
        return std::unexpected(WalkError{Errno("mkdir " + base::Quote(parts[i])), false, {}});
      }
      fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int saved = errno;
      struct stat st;
      std::vector<std::string> at(parts.begin(), parts.begin() + static_cast<long>(i) + 1);
      if (::fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(WalkError{base::Error("symbolic link"), true, at});
      }
      errno = saved;
      return std::unexpected(WalkError{Errno("open " + base::Quote(JoinParts(parts, i + 1))), false, at});
    }
    cur = Fd(fd);
  }
  return cur;
}

// Removes a non-directory entry so that a new one can take its name.
base::Result<void> RemoveEntry(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return {};
    return base::Fail(Errno("stat " + base::Quote(name)));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Quote(name) + " is a directory");
  if (::unlinkat(dirfd, name.c_str(), 0) < 0 && errno != ENOENT) return base::Fail(Errno("remove " + base::Quote(name)));
  return {};
}

std::string RandomName(const char* prefix) {
  static std::atomic<uint64_t> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(std::rand());
}

// Streams `content` into `fd`, checking size and digest at its end.
base::Result<void> WriteChecked(const base::Context& ctx, int fd, ReadStream& content, const Descriptor& desc) {
  const Descriptor* verified = content.VerifiedAgainst();
  bool hashing = !verified || verified->digest != desc.digest || verified->size != desc.size;
  crypto::Sha256 hash;
  // Small blobs get small buffers: a pull of many small files would
  // otherwise spend its time clearing memory.
  std::string buf(static_cast<size_t>(std::clamp<int64_t>(desc.size + 1, 4096, kChunk)), '\0');
  int64_t total = 0;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto n = content.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > desc.size) {
      return base::Fail("content size mismatch for " + desc.digest + ": more than the expected " +
                        std::to_string(desc.size) + " bytes");
    }
    if (hashing) hash.Update(buf.data(), *n);
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Errno("write"));
      }
      off += static_cast<size_t>(w);
    }
  }
  if (total != desc.size) {
    return base::Fail("content size mismatch for " + desc.digest + ": expected " + std::to_string(desc.size) +
                      " bytes, got " + std::to_string(total));
  }
  if (!hashing) return {};  // the stream's last read checked the digest
  std::string got = "sha256:" + hash.HexDigest();
  if (got != desc.digest) return base::Fail("content digest mismatch: expected " + desc.digest + ", got " + got);
  return {};
}

class FdReadStream : public ReadStream {
 public:
  explicit FdReadStream(Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(Errno("read"));
    }
  }

 private:
  Fd fd_;
};

// An archive layer kept in a temporary file, read as a gzip stream.
class ArchiveFile {
 public:
  static base::Result<std::unique_ptr<ArchiveFile>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(Errno("reading archive: open"));
    return std::unique_ptr<ArchiveFile>(new ArchiveFile(Fd(fd)));
  }
  archive::GzipReader& gzip() { return gzip_; }

 private:
  explicit ArchiveFile(Fd fd) : fd_(std::move(fd)), file_(fd_.get()), gzip_(file_) {}
  Fd fd_;
  archive::FileReader file_;
  archive::GzipReader gzip_;
};

base::Error ReadingArchive(const base::Error& cause) { return base::Error::Wrap(cause, "reading archive"); }

// The digest of the uncompressed stream.
base::Result<std::string> TarDigest(const base::Context& ctx, const std::string& path) {
  auto a = ArchiveFile::Open(path);
  if (!a) return base::Fail(a.error());
  crypto::Sha256 hash;
  std::string buf(kChunk, '\0');
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto n = (*a)->gzip().Read(buf.data(), buf.size());
    if (!n) return base::Fail(ReadingArchive(n.error()));
    if (*n == 0) break;
    hash.Update(buf.data(), *n);
  }
  return "sha256:" + hash.HexDigest();
}

void SetTimes(int dirfd, const char* name, int fd, const archive::TarEntry& e) {
  struct timespec ts[2];
  ts[1].tv_sec = e.mtime;
  ts[1].tv_nsec = e.mtime_nsec;
  if (e.has_atime) {
    ts[0].tv_sec = e.atime;
    ts[0].tv_nsec = e.atime_nsec;
  } else {
    ts[0] = ts[1];
  }
  if (fd >= 0) {
    ::futimens(fd, ts);
  } else {
    ::utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW);
  }
}

}  // namespace

const base::Error& ErrPathTraversalDisallowed() {
  static const base::Error e = base::Error::Sentinel("path traversal disallowed", base::ErrorKind::kInvalidArgument);
  return e;
}

base::Result<std::unique_ptr<FileStore>> FileStore::Open(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open " + base::Quote(root)));
  std::string abs = root;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    abs = real;
    std::free(real);
  }
  return std::unique_ptr<FileStore>(new FileStore(abs, fd));
}

FileStore::~FileStore() {
  Close();
  if (root_fd_ >= 0) ::close(root_fd_);
}

void FileStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& p : temp_files_) ::unlink(p.c_str());
  temp_files_.clear();
  pending_.clear();
  closed_ = true;
}

base::Result<Descriptor> FileStore::Resolve(const base::Context&, const std::string& reference) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = tags_.find(reference); it != tags_.end()) return it->second;
  return base::Fail(reference + ": not found", base::ErrorKind::kNotFound);
}

base::Result<std::unique_ptr<ReadStream>> FileStore::Fetch(const base::Context&, const Descriptor& desc) {
  std::string title;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = blobs_.find(desc.digest); it != blobs_.end()) {
      return std::unique_ptr<ReadStream>(std::make_unique<StringReadStream>(it->second));
    }
    auto t = first_title_.find(desc.digest);
    if (t == first_title_.end()) return base::Fail(desc.digest + ": not found", base::ErrorKind::kNotFound);
    title = t->second;
  }
  auto parts = CleanParts(title).value_or(std::vector<std::string>{});
  if (parts.empty()) return base::Fail(desc.digest + ": not found", base::ErrorKind::kNotFound);
  auto dir = OpenDir(root_fd_, parts, parts.size() - 1, Walk::kOpen);
  if (!dir) return base::Fail(dir.error().error);
  int fd = ::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open " + base::Quote(title)));
  return std::unique_ptr<ReadStream>(std::make_unique<FdReadStream>(Fd(fd)));
}

base::Result<bool> FileStore::Exists(const base::Context&, const Descriptor& desc) {
  std::lock_guard<std::mutex> lock(mu_);
  return blobs_.contains(desc.digest) || first_title_.contains(desc.digest);
}

base::Result<void> FileStore::Tag(const base::Context&, const Descriptor& desc, const std::string& reference) {
  std::lock_guard<std::mutex> lock(mu_);
  tags_[reference] = desc;
  return {};
}

base::Result<void> FileStore::Push(const base::Context& ctx, const Descriptor& desc, ReadStream& content) {
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  auto title_it = desc.annotations.find(kAnnotationTitle);
  if (title_it == desc.annotations.end() || title_it->second.empty()) {
    if (desc.size > kMaxManifestBytes) {
      return base::Fail("content " + desc.digest + " of " + std::to_string(desc.size) +
                        " bytes without a title exceeds the limit of " + std::to_string(kMaxManifestBytes) +
                        " bytes");
    }
    auto bytes = ReadAllLimited(content, kMaxManifestBytes);
    if (!bytes) return base::Fail(bytes.error());
    if (static_cast<int64_t>(bytes->size()) != desc.size) {
      return base::Fail("content size mismatch for " + desc.digest + ": expected " + std::to_string(desc.size) +
                        " bytes, got " + std::to_string(bytes->size()));
    }
    if (auto got = crypto::Sha256Digest(*bytes); got != desc.digest) {
      return base::Fail("content digest mismatch: expected " + desc.digest + ", got " + got);
    }
    if (IsManifestMediaType(desc.media_type)) {
      if (auto ok = CompleteManifest(ctx, *bytes); !ok) return ok;
    }
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[desc.digest] = std::move(*bytes);
    return {};
  }
  const std::string& title = title_it->second;
  auto unpack = desc.annotations.find(kAnnotationUnpack);
  if (unpack != desc.annotations.end() && unpack->second == "true") return PushArchive(ctx, desc, title, content);
  return PushTitled(ctx, desc, title, content);
}

namespace {

// The components of a title below the store's root; a title that climbs out,
// or an absolute one outside the root, is refused.
base::Result<std::vector<std::string>> TitleParts(const std::string& root, const std::string& title) {
  std::string rel = title;
  if (title.starts_with("/")) {
    auto abs = CleanParts(title);
    auto root_parts = CleanParts(root);
    if (!abs || !root_parts || !HasPrefix(*abs, *root_parts)) {
      return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
    }
    return std::vector<std::string>(abs->begin() + static_cast<long>(root_parts->size()), abs->end());
  }
  auto parts = CleanParts(rel);
  if (!parts) return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
  return *parts;
}

}  // namespace

base::Result<void> FileStore::PushTitled(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                         ReadStream& content) {
  auto parts = TitleParts(root_, title);
  if (!parts) return base::Fail(parts.error());
  if (parts->empty()) return base::Fail("cannot write " + desc.digest + " to " + base::Quote(title) + ": a directory");
  auto dir = OpenDir(root_fd_, *parts, parts->size() - 1, Walk::kCreate);
  if (!dir) {
    if (dir.error().symlink) return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
    return base::FailWrap(dir.error().error, "writing " + base::Quote(title));
  }
  std::string tmp = RandomName(".vusk-part-");
  int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(Errno("creating a file for " + base::Quote(title)));
  auto ok = WriteChecked(ctx, fd, content, desc);
  if (::close(fd) < 0 && ok) ok = base::Fail(Errno("closing " + base::Quote(title)));
  if (ok && ::renameat(dir->get(), tmp.c_str(), dir->get(), parts->back().c_str()) < 0) {
    ok = base::Fail(Errno("writing " + base::Quote(title)));
  }
  if (!ok) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::FailWrap(ok.error(), title);
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string key = JoinParts(*parts, parts->size());
  titles_[key] = desc.digest;
  first_title_.try_emplace(desc.digest, key);
  return {};
}

base::Result<std::string> FileStore::TempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/vusk-unpack-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return base::Fail(Errno("creating a temporary file"));
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  temp_files_.insert(pattern);
  return pattern;
}

base::Result<void> FileStore::PushArchive(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                          ReadStream& content) {
  auto parts = TitleParts(root_, title);
  if (!parts) return base::Fail(parts.error());
  auto tmp = TempFile();
  if (!tmp) return base::Fail(tmp.error());
  {
    int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(Errno("opening " + *tmp));
    Fd file(fd);
    if (auto ok = WriteChecked(ctx, file.get(), content, desc); !ok) return base::FailWrap(ok.error(), title);
  }
  std::string tar_digest;
  if (auto d = desc.annotations.find(kAnnotationContentDigest); d != desc.annotations.end()) tar_digest = d->second;
  if (parts->empty()) {
    // The links: unpacked last, when the manifest arrives.
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(PendingArchive{*tmp, title, tar_digest});
    first_title_.try_emplace(desc.digest, "");
    return {};
  }
  auto ok = Unpack(ctx, *tmp, title, tar_digest);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ::unlink(tmp->c_str());
    temp_files_.erase(*tmp);
    if (ok) first_title_.try_emplace(desc.digest, "");
  }
  return ok;
}

base::Result<void> FileStore::CompleteManifest(const base::Context& ctx, const std::string& bytes) {
  auto manifest = ParseManifest(bytes);
  if (manifest) {
    for (const auto& layer : manifest->layers) {
      auto t = layer.annotations.find(kAnnotationTitle);
      if (t == layer.annotations.end() || t->second.empty()) continue;
      if (auto u = layer.annotations.find(kAnnotationUnpack); u != layer.annotations.end() && u->second == "true") {
        continue;
      }
      auto parts = TitleParts(root_, t->second);
      if (!parts) return base::Fail(parts.error());
      std::string key = JoinParts(*parts, parts->size());
      bool written;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto w = titles_.find(key);
        written = w != titles_.end() && w->second == layer.digest;
      }
      if (written) continue;
      auto in = Fetch(ctx, layer);
      if (!in) return base::FailWrap(in.error(), "copying " + layer.digest + " to " + base::Quote(t->second));
      if (auto ok = PushTitled(ctx, layer, t->second, **in); !ok) return ok;
    }
  }
  std::vector<PendingArchive> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending.swap(pending_);
  }
  for (const auto& p : pending) {
    auto ok = Unpack(ctx, p.path, p.title, p.tar_digest);
    std::lock_guard<std::mutex> lock(mu_);
    ::unlink(p.path.c_str());
    temp_files_.erase(p.path);
    if (!ok) return ok;
  }
  return {};
}

namespace {

// One archive unpacked into root/title-independent paths: entries name paths
// below the store's root and must stay below `base`.
class Unpacker {
 public:
  Unpacker(int root_fd, std::string root, std::vector<std::string> base)
      : root_fd_(root_fd), root_(std::move(root)), base_(std::move(base)), base_path_(Under(root_, base_)) {}

  base::Result<void> Entry(archive::TarReader& tar, const archive::TarEntry& e) {
    auto parts = Inside(e.name);
    if (!parts) return base::Fail(parts.error());
    switch (e.typeflag) {
      case archive::kTypeLink:
        return HardLink(*parts, e.linkname);
      case archive::kTypeDir:
        return Directory(*parts, e);
      case archive::kTypeReg:
      case archive::kTypeCont:
        return Regular(*parts, tar, e);
      case archive::kTypeSymlink:
        return Symlink(*parts, e.linkname, e);
      default:
        return {};  // devices, FIFOs and the like are never created
    }
  }

 private:
  base::Error Outside(const std::string& path) const {
    return base::Error(base::Quote(path) + " is outside of " + base::Quote(base_path_), base::ErrorKind::kInvalidArgument);
  }

  base::Result<std::vector<std::string>> Inside(const std::string& name) const {
    if (name.starts_with("/")) return base::Fail(Outside(name));
    auto parts = CleanParts(name);
    if (!parts || !HasPrefix(*parts, base_)) return base::Fail(Outside(root_ + "/" + name));
    return *parts;
  }

  base::Error Walked(const WalkError& err) const {
    if (err.symlink) {
      return base::Error("no symbolic link allowed between " + base::Quote(base_path_) + " and " +
                             base::Quote(Under(root_, err.at)),
                         base::ErrorKind::kInvalidArgument);
    }
    return err.error;
  }

  // The parent directory of an entry, created as needed.
  base::Result<Fd> Parent(const std::vector<std::string>& parts) {
    auto dir = OpenDir(root_fd_, parts, parts.size() - 1, Walk::kCreate);
    if (!dir) return base::Fail(Walked(dir.error()));
    return std::move(*dir);
  }

  base::Result<void> Directory(const std::vector<std::string>& parts, const archive::TarEntry& e) {
    mode_t mode = static_cast<mode_t>(e.mode & 0777);
    if (parts.empty()) return {};
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    auto dir = OpenDir(parent->get(), {parts.back()}, 1, Walk::kCreate, mode);
    if (!dir) {
      auto err = dir.error();
      err.at = parts;
      return base::Fail(Walked(err));
    }
    SetTimes(-1, nullptr, dir->get(), e);
    return {};
  }

  base::Result<void> Regular(const std::vector<std::string>& parts, archive::TarReader& tar, const archive::TarEntry& e) {
    if (parts.empty()) return base::Fail(base::Quote(base_path_) + " is a directory");
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    const std::string& leaf = parts.back();
    if (auto ok = RemoveEntry(parent->get(), leaf); !ok) return ok;
    int fd = ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(e.mode & 0777));
    if (fd < 0) return base::Fail(Errno("creating " + base::Quote(Under(root_, parts))));
    Fd file(fd);
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = tar.Read(buf.data(), buf.size());
      if (!n) return base::Fail(ReadingArchive(n.error()));
      if (*n == 0) break;
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::write(file.get(), buf.data() + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::Fail(Errno("writing " + base::Quote(Under(root_, parts))));
        }
        off += static_cast<size_t>(w);
      }
    }
    SetTimes(-1, nullptr, file.get(), e);
    return {};
  }

  // A link target stays below the base: relative targets are taken from the
  // link's directory and may climb only at their start, since ".." after a
  // name could pass through a link made later.
  base::Result<void> CheckTarget(const std::vector<std::string>& link, const std::string& target) const {
    if (target.empty()) return base::Fail(Outside(Under(root_, link)));
    bool named = false;
    for (const auto& c : base::Split(target, "/")) {
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (named) return base::Fail(Outside(target));
      } else {
        named = true;
      }
    }
    std::optional<std::vector<std::string>> resolved;
    if (target.starts_with("/")) {
      auto abs = CleanParts(target);
      auto root_parts = CleanParts(root_);
      if (abs && root_parts && HasPrefix(*abs, *root_parts)) {
        resolved = std::vector<std::string>(abs->begin() + static_cast<long>(root_parts->size()), abs->end());
      }
    } else {
      resolved = CleanParts(JoinParts(link, link.size() - 1) + "/" + target);
    }
    if (!resolved || !HasPrefix(*resolved, base_)) return base::Fail(Outside(target));
    return {};
  }

  base::Result<void> Symlink(const std::vector<std::string>& parts, const std::string& target,
                             const archive::TarEntry& e) {
    if (parts.empty()) return base::Fail(Outside(base_path_));
    if (auto ok = CheckTarget(parts, target); !ok) return ok;
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    const std::string& leaf = parts.back();
    if (auto ok = RemoveEntry(parent->get(), leaf); !ok) return ok;
    if (::symlinkat(target.c_str(), parent->get(), leaf.c_str()) < 0) {
      return base::Fail(Errno("creating link " + base::Quote(Under(root_, parts))));
    }
    SetTimes(parent->get(), leaf.c_str(), -1, e);
    return {};
  }

  base::Result<void> HardLink(const std::vector<std::string>& parts, const std::string& target) {
    if (parts.empty()) return base::Fail(Outside(base_path_));
    auto from = Inside(target);
    if (!from) return base::Fail(from.error());
    if (from->empty()) return base::Fail(Outside(target));
    auto from_dir = OpenDir(root_fd_, *from, from->size() - 1, Walk::kOpen);
    if (!from_dir) return base::Fail(Walked(from_dir.error()));
    struct stat st;
    if (::fstatat(from_dir->get(), from->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      return base::Fail(Errno("linking to " + base::Quote(target)));
    }
    if (!S_ISREG(st.st_mode)) return base::Fail("linking to " + base::Quote(target) + ": not a regular file");
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    const std::string& leaf = parts.back();
    if (auto ok = RemoveEntry(parent->get(), leaf); !ok) return ok;
    if (::linkat(from_dir->get(), from->back().c_str(), parent->get(), leaf.c_str(), 0) < 0) {
      return base::Fail(Errno("creating link " + base::Quote(Under(root_, parts))));
    }
    return {};
  }

  int root_fd_;
  std::string root_;
  std::vector<std::string> base_;
  std::string base_path_;
};

}  // namespace

base::Result<void> FileStore::Unpack(const base::Context& ctx, const std::string& path, const std::string& title,
                                     const std::string& tar_digest) {
  auto base_parts = TitleParts(root_, title);
  if (!base_parts) return base::Fail(base_parts.error());
  // The archive is checked whole before anything of it is written.
  if (!tar_digest.empty()) {
    auto got = TarDigest(ctx, path);
    if (!got) return base::FailWrap(got.error(), title);
    if (*got != tar_digest) {
      return base::Fail(title + ": content digest mismatch: expected " + tar_digest + ", got " + *got);
    }
  }
  auto a = ArchiveFile::Open(path);
  if (!a) return base::FailWrap(a.error(), title);
  archive::TarReader tar((*a)->gzip());
  Unpacker unpacker(root_fd_, root_, *base_parts);
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto entry = tar.Next();
    if (!entry) return base::FailWrap(ReadingArchive(entry.error()), title);
    if (!*entry) break;
    if (auto ok = unpacker.Entry(tar, **entry); !ok) return base::FailWrap(ok.error(), "unpacking " + title);
  }
  // The rest of the stream, up to the gzip trailer, is checked too.
  if (auto ok = archive::Drain((*a)->gzip()); !ok) return base::FailWrap(ReadingArchive(ok.error()), title);
  return {};
}

}  // namespace oci
