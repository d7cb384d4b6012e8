/*
 * Stores pulled content as files under one root directory. A titled blob is written to a temporary
 * file, checked, and committed into directories opened one component at a time without following
 * links. Untitled content is kept in memory within a budget, or else checked and only remembered
 * as present. An archive marked for unpacking is spooled to a scratch file, checked, scanned for
 * the symbolic links it makes, and unpacked by Unpacker, which keeps every entry and link target
 * below the title's directory. Archives titled with the root itself wait in pending_ until a
 * manifest arrives; CompleteManifest then writes any titled layers still missing and unpacks all
 * the waiting archives. mu_ guards the maps, while file work runs outside it.
 */
#include "lib/oci/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/oci/copy.h"
#include "lib/oci/registry.h"

namespace oci {
namespace {

using base::UniqueFd;

// Upper bound for the streaming buffers and the unpacking buffer: 1 MiB.
constexpr int64_t kChunk = 1 << 20;

// The default argument reads errno when Errno is called, so it has to be called before anything
// else can change errno.
base::Error Errno(const std::string& what, int err = errno) { return base::ErrnoError(what, err); }

// Joins the first n components with "/", with n capped at the vector's size; n = 0 gives "".
std::string JoinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string JoinAll(const std::vector<std::string>& parts) { return JoinParts(parts, parts.size()); }

// Lexical components of a relative path, ".." resolved. nullopt when the
// path climbs above its start, or holds a NUL, which would cut the name the
// system sees short of the one checked here.
std::optional<std::vector<std::string>> CleanParts(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  // Empty and "." components are dropped, and a leading "/" only adds an empty component, so
  // "/a//./b" and "a/b" both give [a, b].
  for (const auto& c : base::Split(std::string(path), "/")) {
    if (c.empty() || c == ".") continue;
    // ".." pops one component: "a/../b" gives [b], while "../x" and "a/../.." give nullopt.
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  return parts;
}

// An empty prefix matches any path.
bool HasPrefix(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  if (parts.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) return false;
  }
  return true;
}

// Empty parts name the root itself.
std::string Under(const std::string& root, const std::vector<std::string>& parts) {
  return parts.empty() ? root : root + "/" + JoinAll(parts);
}

// kCheck walks as far as the path exists, to find links on it early.
enum class Walk { kOpen, kCreate, kCheck };

// The symlink flag lets callers report a link on the path as path traversal, apart from ordinary
// open failures.
struct WalkError {
  base::Error error;
  bool symlink = false;
  std::vector<std::string> at;  // the components up to the one that failed
};

// Opens the directory `parts` below `dirfd` without following any symbolic
// link; creates missing directories with `mode` when asked.
std::expected<UniqueFd, WalkError> OpenDir(int dirfd, const std::vector<std::string>& parts, size_t n, Walk how,
                                           mode_t mode = 0755) {
  // Works on a duplicate, so the caller's dirfd is never closed or replaced; with n = 0 the result
  // is just a new descriptor of dirfd.
  UniqueFd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(WalkError{Errno("dup"), false, {}});
  for (size_t i = 0; i < n; ++i) {
    const char* name = parts[i].c_str();
    auto fd = base::OpenDirectoryAt(cur.get(), parts[i]);
    // kCheck stops at the first missing component and returns the deepest directory that exists,
    // not an error.
    if (!fd && base::IsNotExist(fd.error()) && how == Walk::kCheck) return cur;
    if (!fd && base::IsNotExist(fd.error()) && how == Walk::kCreate) {
      // EEXIST is tolerated, so two threads creating the same directory both go on, and the reopen
      // below picks up whichever made it.
      if (::mkdirat(cur.get(), name, mode) < 0 && errno != EEXIST) {
        return std::unexpected(WalkError{Errno("mkdir " + base::Quote(parts[i])), false, {}});
      }
      fd = base::OpenDirectoryAt(cur.get(), parts[i]);
    }
    // On failure the component is looked at without following links, to tell a link from other
    // errors; at holds the components up to and including the one that failed.
    if (!fd) {
      struct stat st;
      std::vector<std::string> at(parts.begin(), parts.begin() + static_cast<long>(i) + 1);
      if (::fstatat(cur.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(WalkError{base::Error("symbolic link"), true, at});
      }
      return std::unexpected(
          WalkError{base::Error::Wrap(fd.error(), "open " + base::Quote(JoinParts(parts, i + 1))), false, at});
    }
    cur = std::move(*fd);
  }
  return cur;
}

// Removes a non-directory entry so that a new one can take its name.
base::Result<void> RemoveEntry(int dirfd, const std::string& name) {
  struct stat st;
  // A missing entry is success, and a directory is refused, so a directory is never replaced by a
  // file or link.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return {};
    return base::Fail(Errno("stat " + base::Quote(name)));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Quote(name) + " is a directory");
  // ENOENT after a successful stat is tolerated, in case the entry vanished in between.
  if (::unlinkat(dirfd, name.c_str(), 0) < 0 && errno != ENOENT)
    return base::Fail(Errno("remove " + base::Quote(name)));
  return {};
}

// Streams `content` into `sink` until its end, in buffers fit for its size:
// a pull of many small files would otherwise spend its time clearing memory.
base::Result<void> Stream(const base::Context& ctx, ReadStream& content, int64_t size,
                          const std::function<base::Result<void>(std::string_view)>& sink) {
  // The buffer is size + 1 clamped to [4096, 1 MiB]: a 100-byte blob gets 4096 bytes, a 10000-byte
  // blob 10001, a 5 MiB blob 1 MiB.
  std::string buf(static_cast<size_t>(std::clamp<int64_t>(size + 1, 4096, kChunk)), '\0');
  for (;;) {
    // Checked before every read, so a cancelled pull stops between chunks.
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto n = content.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    if (auto ok = sink(std::string_view(buf.data(), *n)); !ok) return ok;
  }
}

// True only when the stream says it was verified against this same digest and size; callers hand
// the negation of this to ContentVerifier.
bool SourceVerifies(const ReadStream& content, const Descriptor& desc) {
  const Descriptor* v = content.VerifiedAgainst();
  return v && v->digest == desc.digest && v->size == desc.size;
}

// Owns the descriptor, which is closed when the stream is destroyed; read errors are wrapped with
// "read".
class FdReadStream : public ReadStream {
 public:
  explicit FdReadStream(UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = base::ReadSome(fd_.get(), buf, size);
    if (!n) return base::FailWrap(n.error(), "read");
    return n;
  }

 private:
  UniqueFd fd_;
};

base::Error ReadingArchive(const base::Error& cause) { return base::Error::Wrap(cause, "reading archive"); }

// The uncompressed stream of an archive, bounded as it is read, and checked
// against `digest` when one is given.
class TarStream : public archive::Reader {
 public:
  // Each TarStream reads the spool from offset 0, so Scan and Unpack each go through the whole
  // archive. The limit is the larger of a fixed minimum and the compressed size times the ratio;
  // an empty digest leaves the uncompressed stream unchecked.
  TarStream(int fd, int64_t compressed_size, const std::string& digest = "")
      : file_(fd, 0),
        gzip_(file_),
        check_(digest, kUnknownSize, !digest.empty()),
        limit_(std::max(kMinArchiveExpansionLimit, compressed_size * kArchiveExpansionRatio)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = gzip_.Read(buf, size);
    if (!n) return n;
    read_ += static_cast<int64_t>(*n);
    // Bytes are counted before they are hashed; the read that crosses the limit fails even though
    // its bytes are already in buf.
    if (read_ > limit_) return base::Fail("expands beyond " + std::to_string(limit_) + " bytes");
    if (auto ok = Checked(check_.Update(std::string_view(buf, *n))); !ok) return base::Fail(ok.error());
    return n;
  }
  // Once it has been read to its end.
  base::Result<void> Check() { return Checked(check_.Finish()); }

 private:
  archive::FileReader file_;
  archive::GzipReader gzip_;
  ContentVerifier check_;
  int64_t read_ = 0, limit_;
};

// Without an access time in the entry, access time is set to the modification time. With an open
// fd the file's own times are set; otherwise the name is used without following it, so a link's
// own times change, not its target's.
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

// The file is created without a name in dirfd, and the verifier is given the descriptor's digest
// and size.
base::Result<BlobWriter> BlobWriter::Create(int dirfd, const Descriptor& desc, mode_t mode, bool source_verifies) {
  auto file = base::NewFile::Create(dirfd, mode);
  if (!file) return base::Fail(file.error());
  return BlobWriter(std::move(*file), ContentVerifier(desc.digest, desc.size, !source_verifies));
}

base::Result<void> BlobWriter::Write(std::string_view chunk) {
  // The chunk passes the verifier before it is written, so a chunk the verifier refuses never
  // reaches the file.
  if (auto ok = Checked(check_.Update(chunk)); !ok) return ok;
  return file_.Write(chunk);
}

base::Result<void> BlobWriter::Check() {
  // Finish runs once: a second Check, such as the one Commit makes after PushTitled's own, returns
  // success at once.
  if (checked_) return {};
  if (auto ok = Checked(check_.Finish()); !ok) return ok;
  checked_ = true;
  return {};
}

base::Result<void> BlobWriter::Commit(int dirfd, const std::string& name) {
  // The file gets its name only once the content has checked out.
  if (auto ok = Check(); !ok) return ok;
  return file_.Commit(dirfd, name);
}

const base::Error& ErrPathTraversalDisallowed() {
  // One static instance, so callers can recognise it inside wrapped errors.
  static const base::Error e = base::Error::Sentinel("path traversal disallowed");
  return e;
}

base::Result<std::unique_ptr<FileStore>> FileStore::Open(const std::string& root) {
  auto fd = base::OpenDirectory(root);
  if (!fd) return base::FailWrap(fd.error(), "open " + base::Quote(root));
  return Open(root, std::move(*fd));
}

std::unique_ptr<FileStore> FileStore::Open(const std::string& root, UniqueFd dir) {
  // The real path of the directory itself, whatever became of `root`.
  std::string abs = root;
  // The /proc entry of the opened descriptor is tried first, so the real path is found even if
  // root was renamed or is a link; then realpath of root, and failing both, root as given.
  // TitleParts and CheckTarget compare absolute paths against this value.
  for (const std::string& path : {"/proc/self/fd/" + std::to_string(dir.get()), root}) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      abs = real;
      std::free(real);
      break;
    }
  }
  return std::unique_ptr<FileStore>(new FileStore(abs, std::move(dir)));
}

FileStore::~FileStore() { Close(); }

void FileStore::Close() {
  // Archives not yet unpacked are dropped along with their spool descriptors; the maps stay, so
  // lookups still answer.
  std::lock_guard<std::mutex> lock(mu_);
  pending_.clear();
  closed_ = true;
}

base::Result<Descriptor> FileStore::Resolve(const base::Context&, const std::string& reference) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only references stored through Tag resolve.
  if (auto it = tags_.find(reference); it != tags_.end()) return it->second;
  return base::Fail(reference + ": not found", base::ErrorKind::kNotFound);
}

base::Result<std::unique_ptr<ReadStream>> FileStore::Fetch(const base::Context&, const Descriptor& desc) {
  std::string title;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Content held in memory is served first; otherwise the first path written for the digest is
    // read back from disk.
    if (auto it = blobs_.find(desc.digest); it != blobs_.end()) {
      return std::unique_ptr<ReadStream>(std::make_unique<StringReadStream>(it->second));
    }
    auto t = first_title_.find(desc.digest);
    if (t == first_title_.end()) return base::Fail(desc.digest + ": not found", base::ErrorKind::kNotFound);
    title = t->second;
  }
  auto parts = CleanParts(title).value_or(std::vector<std::string>{});
  // An archive records "" as its first title, which gives no parts, so an unpacked archive's
  // digest reports not found here.
  if (parts.empty()) return base::Fail(desc.digest + ": not found", base::ErrorKind::kNotFound);
  auto dir = OpenDir(root_fd_.get(), parts, parts.size() - 1, Walk::kOpen);
  if (!dir) return base::Fail(dir.error().error);
  auto fd = base::OpenAt(dir->get(), parts.back(), O_RDONLY);
  if (!fd) return base::FailWrap(fd.error(), "open " + base::Quote(title));
  return std::unique_ptr<ReadStream>(std::make_unique<FdReadStream>(std::move(*fd)));
}

base::Result<bool> FileStore::Exists(const base::Context&, const Descriptor& desc) {
  std::lock_guard<std::mutex> lock(mu_);
  // Content that was dropped cannot serve a title: that must come again.
  auto title = desc.annotations.find(kAnnotationTitle);
  bool untitled = title == desc.annotations.end() || title->second.empty();
  // For an untitled descriptor, a digest that was read and dropped counts as present; a titled
  // descriptor for that digest does not, so its file still gets written.
  return blobs_.contains(desc.digest) || (untitled && dropped_.contains(desc.digest)) ||
         first_title_.contains(desc.digest);
}

base::Result<void> FileStore::Tag(const base::Context&, const Descriptor& desc, const std::string& reference) {
  std::lock_guard<std::mutex> lock(mu_);
  // Overwrites any earlier descriptor for the reference, and does not check that the content is
  // present.
  tags_[reference] = desc;
  return {};
}

base::Result<void> FileStore::Push(const base::Context& ctx, const Descriptor& desc, ReadStream& content) {
  // The digest is validated before it is used as a map key or in any message.
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  auto title_it = desc.annotations.find(kAnnotationTitle);
  if (title_it == desc.annotations.end() || title_it->second.empty()) return PushUntitled(ctx, desc, content);
  const std::string& title = title_it->second;
  auto unpack = desc.annotations.find(kAnnotationUnpack);
  // Only the exact value "true" selects unpacking; any other value writes the content as a plain
  // file.
  if (unpack != desc.annotations.end() && unpack->second == "true") return PushArchive(ctx, desc, title, content);
  return PushTitled(ctx, desc, title, content);
}

base::Result<void> FileStore::PushUntitled(const base::Context& ctx, const Descriptor& desc, ReadStream& content) {
  const bool manifest = IsManifestMediaType(desc.media_type);
  // An oversized manifest is refused before anything is read.
  if (manifest && desc.size > kMaxManifestBytes) {
    return base::Fail("content " + desc.digest + " of " + std::to_string(desc.size) +
                      " bytes without a title exceeds the limit of " + std::to_string(kMaxManifestBytes) + " bytes");
  }
  bool keep = manifest;
  if (!manifest) {
    std::lock_guard<std::mutex> lock(mu_);
    // A blob is kept only while the running total fits the budget, reserved under the lock so that
    // concurrent pushes cannot overcommit it; a negative size is never kept. With the budget 10
    // bytes short of full, a 20-byte blob is streamed and dropped.
    keep = desc.size >= 0 && desc.size <= kMaxUntitledBytesKept - untitled_kept_;
    if (keep) untitled_kept_ += desc.size;
  }
  if (!keep) {
    // Checked as it streams, then only remembered as present.
    ContentVerifier check(desc.digest, desc.size, !SourceVerifies(content, desc));
    // Dropped content is still read to its end and verified before it is recorded as present.
    auto ok = Stream(ctx, content, desc.size, [&](std::string_view chunk) { return Checked(check.Update(chunk)); });
    if (ok) ok = Checked(check.Finish());
    if (!ok) return ok;
    std::lock_guard<std::mutex> lock(mu_);
    dropped_.insert(desc.digest);
    return {};
  }
  // Even a kept blob is read within kMaxManifestBytes.
  auto bytes = ReadAllLimited(content, kMaxManifestBytes);
  if (bytes) {
    if (auto ok = VerifyContent(desc.digest, desc.size, *bytes); !ok) bytes = base::Fail(ContentError(ok.error()));
  }
  if (bytes && manifest) {
    // A manifest's titled layers and waiting archives are handled before the manifest itself is
    // stored; if that fails, the manifest is not recorded.
    if (auto ok = CompleteManifest(ctx, *bytes); !ok) return ok;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // try_emplace leaves the first copy of a digest in place; when nothing is stored, whether from
  // failure or a duplicate, the reservation is returned, so the budget counts each stored blob
  // once.
  bool kept = bytes && blobs_.try_emplace(desc.digest, std::move(*bytes)).second;
  if (!kept && !manifest) untitled_kept_ -= desc.size;
  if (!bytes) return base::Fail(bytes.error());
  return {};
}

namespace {

// The components of a title below the store's root; a title that climbs out,
// or an absolute one outside the root, is refused.
base::Result<std::vector<std::string>> TitleParts(const std::string& root, const std::string& title) {
  // An absolute title must lie below the store's real root and becomes relative to it: with root
  // "/data/out", "/data/out/a/b" gives [a, b] and "/data/other" is refused; the root itself gives
  // no parts.
  if (title.starts_with("/")) {
    auto abs = CleanParts(title);
    auto root_parts = CleanParts(root);
    if (!abs || !root_parts || !HasPrefix(*abs, *root_parts)) {
      return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
    }
    return std::vector<std::string>(abs->begin() + static_cast<long>(root_parts->size()), abs->end());
  }
  auto parts = CleanParts(title);
  if (!parts) return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
  return *parts;
}

}  // namespace

base::Result<void> FileStore::PushTitled(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                         ReadStream& content) {
  auto parts = TitleParts(root_, title);
  if (!parts) return base::Fail(parts.error());
  // A title naming the root itself has no file name to write to.
  if (parts->empty()) return base::Fail("cannot write " + desc.digest + " to " + base::Quote(title) + ": a directory");
  // A link on the way is found before anything is received; directories are
  // made only when the file is complete, so that a cut pull leaves none empty.
  if (auto dir = OpenDir(root_fd_.get(), *parts, parts->size() - 1, Walk::kCheck); !dir) {
    // A link already on the path is reported as path traversal before any byte is received.
    if (dir.error().symlink) return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
    return base::FailWrap(dir.error().error, "writing " + base::Quote(title));
  }
  // The temporary file lives in the root's directory, since the target directories may not exist
  // yet; Commit later places it in the final directory.
  auto writer = BlobWriter::Create(root_fd_.get(), desc, 0666, SourceVerifies(content, desc));
  if (!writer) return base::FailWrap(writer.error(), "creating a file for " + base::Quote(title));
  auto ok = Stream(ctx, content, desc.size, [&](std::string_view chunk) { return writer->Write(chunk); });
  // The content is verified before any directory is made.
  if (ok) ok = writer->Check();
  if (!ok) return base::FailWrap(ok.error(), base::Quote(title));
  // Walked again with kCreate, because the tree may have changed since the check; a link found now
  // fails the same way.
  auto dir = OpenDir(root_fd_.get(), *parts, parts->size() - 1, Walk::kCreate);
  if (!dir) {
    if (dir.error().symlink) return base::FailWrap(ErrPathTraversalDisallowed(), base::Quote(title));
    return base::FailWrap(dir.error().error, "writing " + base::Quote(title));
  }
  if (auto done = writer->Commit(dir->get(), parts->back()); !done) {
    return base::FailWrap(done.error(), base::Quote(title));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // titles_ maps each path to its latest digest; first_title_ keeps the first path for each
  // digest, which later titles with the same content do not replace.
  std::string key = JoinAll(*parts);
  titles_[key] = desc.digest;
  first_title_.try_emplace(desc.digest, key);
  return {};
}

base::Result<void> FileStore::PushArchive(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                          ReadStream& content) {
  auto parts = TitleParts(root_, title);
  if (!parts) return base::Fail(parts.error());
  // Spooled to a scratch file because the archive is read twice, once to scan and once to unpack,
  // and it is verified as it is spooled.
  auto spool = base::OpenScratchFile(base::TempDirectory());
  if (!spool) return base::Fail(spool.error());
  ContentVerifier check(desc.digest, desc.size, !SourceVerifies(content, desc));
  auto ok = Stream(ctx, content, desc.size, [&](std::string_view chunk) -> base::Result<void> {
    if (auto fine = Checked(check.Update(chunk)); !fine) return fine;
    if (auto wrote = base::WriteAll(spool->get(), chunk); !wrote) {
      return base::FailWrap(wrote.error(), "writing to " + base::TempDirectory());
    }
    return {};
  });
  if (ok) ok = Checked(check.Finish());
  if (!ok) return base::FailWrap(ok.error(), base::Quote(title));
  PendingArchive a{std::move(*spool), desc.size, title, ""};
  // The content-digest annotation, when present, is checked against the uncompressed stream in
  // Scan.
  if (auto d = desc.annotations.find(kAnnotationContentDigest); d != desc.annotations.end()) a.tar_digest = d->second;
  if (parts->empty()) {
    // The links: unpacked last, when the manifest arrives.
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(a));
    // An empty first title makes Exists report the digest as present while Fetch reports it as not
    // found.
    first_title_.try_emplace(desc.digest, "");
    return {};
  }
  // An archive under a subdirectory is unpacked at once with last = false: only its own links are
  // known, so a missing directory that a ".." climbs out of is refused.
  auto links = Scan(ctx, a);
  if (!links) return base::Fail(links.error());
  if (auto done = Unpack(ctx, a, *links, false); !done) return done;
  std::lock_guard<std::mutex> lock(mu_);
  first_title_.try_emplace(desc.digest, "");
  return {};
}

base::Result<void> FileStore::CompleteManifest(const base::Context& ctx, const std::string& bytes) {
  auto manifest = ParseManifest(bytes);
  // Bytes that do not parse as an image manifest, an index for example, skip the layer step, but
  // waiting archives are still unpacked.
  if (manifest) {
    for (const auto& layer : manifest->layers) {
      auto t = layer.annotations.find(kAnnotationTitle);
      if (t == layer.annotations.end() || t->second.empty()) continue;
      // Unpack layers are left to PushArchive.
      if (auto u = layer.annotations.find(kAnnotationUnpack); u != layer.annotations.end() && u->second == "true") {
        continue;
      }
      auto parts = TitleParts(root_, t->second);
      if (!parts) return base::Fail(parts.error());
      std::string key = JoinAll(*parts);
      bool written;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto w = titles_.find(key);
        // A path already holding this digest is skipped; any other is written again from this
        // store's own copy. This covers content that went under one title while a second title was
        // skipped because Exists reported it present.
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
    // Taken under the lock, so concurrent pushes add to a fresh list; if a later step fails, the
    // taken archives are not put back.
    pending.swap(pending_);
  }
  // Every archive is checked before the first is unpacked, so that each
  // knows all the links that are still to come.
  std::set<std::string> links;
  for (const auto& a : pending) {
    auto made = Scan(ctx, a);
    if (!made) return base::Fail(made.error());
    links.insert(made->begin(), made->end());
  }
  for (const auto& a : pending) {
    // Every archive is unpacked with last = true and the links of all of them.
    if (auto ok = Unpack(ctx, a, links, true); !ok) return ok;
  }
  return {};
}

namespace {

// One archive unpacked into root/title-independent paths: entries name paths
// below the store's root and must stay below `base`.
class Unpacker {
 public:
  // links is held by reference and must outlive the unpacker.
  Unpacker(int root_fd, std::string root, std::vector<std::string> base, const std::set<std::string>& links, bool last)
      : root_fd_(root_fd),
        root_(std::move(root)),
        base_(std::move(base)),
        base_path_(Under(root_, base_)),
        links_(links),
        last_(last) {}

  base::Result<void> Entry(archive::TarReader& tar, const archive::TarEntry& e) {
    // Every entry name is confined below the base before its type is looked at.
    auto parts = Inside(e.name);
    if (!parts) return base::Fail(parts.error());
    switch (e.typeflag) {
      case archive::kTypeLink: return HardLink(*parts, e.linkname);
      case archive::kTypeDir: return Directory(*parts, e);
      case archive::kTypeReg:
      case archive::kTypeCont: return Regular(*parts, tar, e);
      case archive::kTypeSymlink: return Symlink(*parts, e.linkname, e);
      default: return {};  // devices, FIFOs and the like are never created
    }
  }

 private:
  base::Error Outside(const std::string& path) const {
    return base::Error(base::Quote(path) + " is outside of " + base::Quote(base_path_));
  }

  // Names are relative to the root, not to the base, and must begin with the base's components.
  // With base [site], "site/a/../b" gives [site, b], while "other/x" and "/etc/x" are refused.
  base::Result<std::vector<std::string>> Inside(const std::string& name) const {
    if (name.starts_with("/")) return base::Fail(Outside(name));
    auto parts = CleanParts(name);
    if (!parts || !HasPrefix(*parts, base_)) return base::Fail(Outside(root_ + "/" + name));
    return *parts;
  }

  // Only a directory entry may name the base itself: anything else would
  // take its place.
  bool IsBase(const std::vector<std::string>& parts) const { return parts.size() == base_.size(); }

  base::Error Through(const std::vector<std::string>& at) const {
    return base::Error("no symbolic link allowed between " + base::Quote(base_path_) + " and " +
                       base::Quote(Under(root_, at)));
  }

  // A link met on the way is reported as a link between the base and that point; any other failure
  // keeps its own error.
  base::Error Walked(const WalkError& err) const { return err.symlink ? Through(err.at) : err.error; }

  // The parent directory of an entry, created as needed.
  base::Result<UniqueFd> Parent(const std::vector<std::string>& parts) {
    // Creates every missing directory from the root down to the entry's parent, following no link.
    auto dir = OpenDir(root_fd_, parts, parts.size() - 1, Walk::kCreate);
    if (!dir) return base::Fail(Walked(dir.error()));
    return std::move(*dir);
  }

  base::Result<void> Directory(const std::vector<std::string>& parts, const archive::TarEntry& e) {
    // Only the permission bits are kept; set-id and sticky bits are dropped.
    mode_t mode = static_cast<mode_t>(e.mode & 0777);
    // Empty parts can only mean the root itself when the base is empty, and nothing is created for
    // it.
    if (parts.empty()) return {};
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    // A missing directory is made with the entry's mode, while an existing one keeps its own; a
    // link at the leaf is reported with at set to the whole entry.
    auto dir = OpenDir(parent->get(), {parts.back()}, 1, Walk::kCreate, mode);
    if (!dir) {
      auto err = dir.error();
      err.at = parts;
      return base::Fail(Walked(err));
    }
    SetTimes(-1, nullptr, dir->get(), e);
    return {};
  }

  base::Result<void> Regular(const std::vector<std::string>& parts, archive::TarReader& tar,
                             const archive::TarEntry& e) {
    // The base may only be a directory; a file taking its place is refused.
    if (IsBase(parts)) return base::Fail(base::Quote(base_path_) + " is a directory");
    const std::string path = Under(root_, parts);
    // The file is created without a name in the root and filled before its parent directory is
    // made, then committed there.
    auto file = base::NewFile::Create(root_fd_, static_cast<mode_t>(e.mode & 0777));
    if (!file) return base::FailWrap(file.error(), "creating " + base::Quote(path));
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = tar.Read(buf.data(), buf.size());
      if (!n) return base::Fail(ReadingArchive(n.error()));
      // tar.Read returns 0 at the end of this entry, not at the end of the archive.
      if (*n == 0) break;
      if (auto ok = file->Write(std::string_view(buf.data(), *n)); !ok) {
        return base::FailWrap(ok.error(), "writing " + base::Quote(path));
      }
    }
    SetTimes(-1, nullptr, file->fd(), e);
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    if (auto ok = file->Commit(parent->get(), parts.back()); !ok) {
      return base::FailWrap(ok.error(), "creating " + base::Quote(path));
    }
    return {};
  }

  // Whether ".." may leave the directory `dir` that a link's target names:
  // only when no component of it is a link, now or made later in this pull,
  // since ".." after a link leads to the parent of wherever the link points.
  // A name that is not there yet passes only when nothing of the pull is
  // still to come that could make it a link.
  base::Result<void> MayLeave(const std::string& target, const std::vector<std::string>& dir) const {
    // Every prefix is checked against the links the pull makes, whether already on disk or still
    // to come from another archive.
    for (size_t n = 1; n <= dir.size(); ++n) {
      std::vector<std::string> prefix(dir.begin(), dir.begin() + static_cast<long>(n));
      if (links_.contains(JoinAll(prefix))) return base::Fail(Through(prefix));
    }
    // The directory is then opened without following links: if it opens, it is real; a link on
    // disk is refused; a missing one is allowed only in the last pass.
    auto opened = OpenDir(root_fd_, dir, dir.size(), Walk::kOpen);
    if (opened) return {};
    if (opened.error().symlink) return base::Fail(Through(opened.error().at));
    if (!last_) return base::Fail(Outside(target));
    return {};
  }

  // A link target resolves below the base, followed as the kernel follows
  // it: from the link's directory, or, for an absolute one, from "/", which
  // must lead into the root by the root's own path. Where it climbs out of a
  // directory it named itself, that directory must be a real one.
  base::Result<void> CheckTarget(const std::vector<std::string>& link, const std::string& target) const {
    // An empty target, or one holding a NUL, is refused.
    if (target.empty() || target.find('\0') != std::string::npos) return base::Fail(Outside(Under(root_, link)));
    std::vector<std::string> names;
    for (auto& c : base::Split(target, "/")) {
      if (!c.empty() && c != ".") names.push_back(std::move(c));
    }
    auto next = names.begin();
    std::vector<std::string> at;
    // An absolute target must begin, component by component, with the root's own path.
    if (target.starts_with("/")) {
      // The root's path is real (resolved when the store was opened); a ".."
      // on the way, or any other way in, is refused.
      auto root_parts = CleanParts(root_);
      if (!root_parts || names.size() < root_parts->size() ||
          !std::equal(root_parts->begin(), root_parts->end(), names.begin())) {
        return base::Fail(Outside(target));
      }
      next += static_cast<long>(root_parts->size());
    } else {
      // A relative target starts in the link's own directory.
      at.assign(link.begin(), link.end() - 1);
    }
    size_t real = at.size();  // leading components known to be real directories
    // Example with base [site] and link [site, a, l]: "../../x" pops to [site], then to [], then
    // pushes x, and [x] lacks the base prefix, so it is refused. For "sub/../f", at [site, a, sub]
    // has 3 components, more than the 2 known real, so MayLeave checks it before popping.
    for (; next != names.end(); ++next) {
      if (*next != "..") {
        at.push_back(*next);
        continue;
      }
      if (at.empty()) return base::Fail(Outside(target));
      if (at.size() > real) {
        if (auto ok = MayLeave(target, at); !ok) return ok;
      }
      at.pop_back();
      real = std::min(real, at.size());
    }
    if (!HasPrefix(at, base_)) return base::Fail(Outside(target));
    return {};
  }

  base::Result<void> Symlink(const std::vector<std::string>& parts, const std::string& target,
                             const archive::TarEntry& e) {
    // A link must not take the base's place.
    if (IsBase(parts)) return base::Fail(Outside(base_path_));
    if (auto ok = CheckTarget(parts, target); !ok) return ok;
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    const std::string& leaf = parts.back();
    // An existing non-directory at the leaf is replaced; a directory there is refused.
    if (auto ok = RemoveEntry(parent->get(), leaf); !ok) return ok;
    if (::symlinkat(target.c_str(), parent->get(), leaf.c_str()) < 0) {
      return base::Fail(Errno("creating link " + base::Quote(Under(root_, parts))));
    }
    SetTimes(parent->get(), leaf.c_str(), -1, e);
    return {};
  }

  base::Result<void> HardLink(const std::vector<std::string>& parts, const std::string& target) {
    if (IsBase(parts)) return base::Fail(Outside(base_path_));
    // A hard link's target is an archive name under the same rules as entry names, and the root
    // itself is refused.
    auto from = Inside(target);
    if (!from) return base::Fail(from.error());
    if (from->empty()) return base::Fail(Outside(target));
    auto from_dir = OpenDir(root_fd_, *from, from->size() - 1, Walk::kOpen);
    if (!from_dir) return base::Fail(Walked(from_dir.error()));
    struct stat st;
    // The target has to exist already, so an earlier entry must have made it; it is looked at
    // without following links, so a link to a symbolic link is refused.
    if (::fstatat(from_dir->get(), from->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      return base::Fail(Errno("linking to " + base::Quote(target)));
    }
    if (!S_ISREG(st.st_mode)) return base::Fail("linking to " + base::Quote(target) + ": not a regular file");
    auto parent = Parent(parts);
    if (!parent) return base::Fail(parent.error());
    const std::string& leaf = parts.back();
    if (auto ok = RemoveEntry(parent->get(), leaf); !ok) return ok;
    // Flags 0 make linkat link the entry itself, never what a link points to.
    if (::linkat(from_dir->get(), from->back().c_str(), parent->get(), leaf.c_str(), 0) < 0) {
      return base::Fail(Errno("creating link " + base::Quote(Under(root_, parts))));
    }
    return {};
  }

  int root_fd_;
  std::string root_;
  std::vector<std::string> base_;
  std::string base_path_;
  const std::set<std::string>& links_;
  bool last_;
};

}  // namespace

// Reads the whole archive once to verify it and to collect the symbolic links it makes, as cleaned
// paths relative to the root. Names that fail CleanParts are left out here, and Unpack refuses
// them later.
base::Result<std::set<std::string>> FileStore::Scan(const base::Context& ctx, const PendingArchive& a) {
  TarStream stream(a.spool.get(), a.size, a.tar_digest);
  archive::TarReader tar(stream);
  std::set<std::string> links;
  std::optional<base::Error> failed;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto entry = tar.Next();
    if (!entry) {
      // The error is kept rather than returned, so the stream is still drained and checked first.
      failed = entry.error();
      break;
    }
    if (!*entry) break;
    if ((*entry)->typeflag == archive::kTypeSymlink) {
      if (auto parts = CleanParts((*entry)->name)) links.insert(JoinAll(*parts));
    }
  }
  // The whole stream, up to the gzip trailer, is read and hashed: a damaged
  // stream is reported first, then a wrong digest, then a bad archive.
  if (auto ok = archive::Drain(stream); !ok) return base::FailWrap(ReadingArchive(ok.error()), base::Quote(a.title));
  if (auto ok = stream.Check(); !ok) return base::FailWrap(ok.error(), base::Quote(a.title));
  if (failed) return base::FailWrap(ReadingArchive(*failed), base::Quote(a.title));
  return links;
}

base::Result<void> FileStore::Unpack(const base::Context& ctx, const PendingArchive& a,
                                     const std::set<std::string>& links, bool last) {
  auto base_parts = TitleParts(root_, a.title);
  if (!base_parts) return base::Fail(base_parts.error());
  // No digest is given, since Scan has already verified this spool. Entries are applied in order,
  // and the first failure stops the unpacking, leaving earlier entries in place.
  TarStream stream(a.spool.get(), a.size);
  archive::TarReader tar(stream);
  Unpacker unpacker(root_fd_.get(), root_, *base_parts, links, last);
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto entry = tar.Next();
    if (!entry) return base::FailWrap(ReadingArchive(entry.error()), base::Quote(a.title));
    if (!*entry) break;
    if (auto ok = unpacker.Entry(tar, **entry); !ok) {
      return base::FailWrap(ok.error(), "unpacking " + base::Quote(a.title));
    }
  }
  return {};
}

}  // namespace oci
