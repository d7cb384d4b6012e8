/*
 * Pulls a bundle image into a local directory. Pull sets up registry access and logs around
 * PullInto. PullInto resolves the reference, refuses an index, loads the image through ItemLoader
 * and takes its single bundle layer. It then replaces the target directory and streams the layer
 * through gzip and tar into an Extractor. Extractor applies each entry relative to the directory's
 * fd: it honours whiteouts, creates directories and regular files, skips links and special files,
 * and enforces the entry and byte limits from Options. After extraction both streams are drained,
 * and the images lock is read back from disk and parsed; the pull succeeds only if that lock
 * parses.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/bundle/internal.h"
#include "lib/bundle/streams.h"

namespace bundle {
namespace {

constexpr char kWhiteout[] = ".wh.";
constexpr char kOpaque[] = ".wh..wh..opq";

// Splits an entry name into safe components: no absolute paths, no "..".
base::Result<std::vector<std::string>> SafeComponents(const std::string& name) {
  // An absolute name is refused rather than stripped to a relative one.
  if (name.starts_with("/")) return base::Fail("refusing entry " + base::Quote(name) + ": absolute path");
  std::vector<std::string> out;
  for (const auto& part : base::Split(name, "/")) {
    // Empty and "." parts are dropped, so "a//./b" gives ["a", "b"] and "./" gives an empty list.
    if (part.empty() || part == ".") continue;
    // ".." is refused anywhere, even where it would stay inside, as in "a/../b".
    if (part == "..") return base::Fail("refusing entry " + base::Quote(name) + ": it leaves the directory");
    out.push_back(part);
  }
  return out;
}

// Removes everything below an open directory, never following links.
base::Result<void> RemoveContents(int dirfd) {
  auto entries = base::ReadDirectory(dirfd);
  if (!entries) return base::FailWrap(entries.error(), "opendir");
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    struct stat st;
    // An entry that cannot be examined, for example because it vanished after the listing, is
    // skipped. With AT_SYMLINK_NOFOLLOW, a link to a directory is unlinked as a file and never
    // descended into.
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto child = base::OpenDirectoryAt(dirfd, n);
      if (!child) return base::FailWrap(child.error(), "opening " + n);
      if (auto ok = RemoveContents(child->get()); !ok) return ok;
      // The directory is emptied first because AT_REMOVEDIR only removes empty directories.
      if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) return base::Fail(base::ErrnoError("removing " + n, errno));
    } else if (unlinkat(dirfd, n.c_str(), 0) != 0) {
      return base::Fail(base::ErrnoError("removing " + n, errno));
    }
  }
  return {};
}

class Extractor {
 public:
  // options_ is kept by reference, so the Options must outlive the Extractor; in PullInto they do.
  Extractor(int root, const Options& options) : root_(root), options_(options) {}

  base::Result<void> Run(archive::TarReader& tar) {
    for (;;) {
      auto next = tar.Next();
      if (!next) return base::Fail(next.error());
      if (!*next) return {};
      // Every header counts, including skipped links, whiteouts and ignored names. With a limit of
      // 3, the fourth entry fails whatever it is.
      if (++entries_ > options_.max_extract_entries) {
        return base::Fail("bundle layer has more than " + std::to_string(options_.max_extract_entries) + " entries");
      }
      if (auto ok = Apply(tar, **next); !ok) return ok;
    }
  }

 private:
  // The directory that holds the last component, created as needed.
  base::Result<base::UniqueFd> Parent(const std::vector<std::string>& parts, bool create) {
    // Each call walks from root_ again, one directory fd per component, so nothing depends on a
    // path string that could change between entries.
    auto dir = base::OpenDirectoryAt(root_, ".");
    if (!dir) return base::FailWrap(dir.error(), "opening directory .");
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = base::OpenDirectoryAt(dir->get(), parts[i]);
      // Only a missing component is created, and only when create is set. EEXIST is tolerated, and
      // the directory is then opened again.
      if (!next && base::IsNotExist(next.error()) && create) {
        if (mkdirat(dir->get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
          return base::Fail(base::ErrnoError("creating directory " + parts[i], errno));
        }
        next = base::OpenDirectoryAt(dir->get(), parts[i]);
      }
      if (!next) return base::FailWrap(next.error(), "opening directory " + parts[i]);
      dir = std::move(next);
    }
    return dir;
  }

  base::Result<void> Apply(archive::TarReader& tar, const archive::TarEntry& e) {
    auto parts = SafeComponents(e.name);
    if (!parts) return base::Fail(parts.error());
    // A name made only of "." and "/" parts, such as "./", names the root and is ignored.
    if (parts->empty()) return {};
    const std::string& leaf = parts->back();
    if (leaf.starts_with(kWhiteout)) {
      // A whiteout inside a directory that is not there hides nothing.
      auto parent = Parent(*parts, false);
      // Parent is called with create false, so a whiteout in a missing directory ends here without
      // creating anything.
      if (!parent) return {};
      // The opaque marker empties its directory but keeps the directory itself.
      if (leaf == kOpaque) return RemoveContents(parent->get());
      // sizeof counts the terminating NUL, so this strips the four characters of ".wh."; ".wh.foo"
      // hides "foo".
      std::string hidden = leaf.substr(sizeof kWhiteout - 1);
      // These names would point at the parent directory itself, so they are ignored.
      if (hidden.empty() || hidden == "." || hidden == "..") return {};
      struct stat st;
      // When the hidden entry does not exist, there is nothing to remove and the whiteout
      // succeeds.
      if (fstatat(parent->get(), hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
      if (S_ISDIR(st.st_mode)) {
        auto child = base::OpenDirectoryAt(parent->get(), hidden);
        if (!child) return base::FailWrap(child.error(), "opening " + hidden);
        if (auto ok = RemoveContents(child->get()); !ok) return ok;
        if (unlinkat(parent->get(), hidden.c_str(), AT_REMOVEDIR) != 0) {
          return base::Fail(base::ErrnoError("removing " + hidden, errno));
        }
        return {};
      }
      if (unlinkat(parent->get(), hidden.c_str(), 0) != 0)
        return base::Fail(base::ErrnoError("removing " + hidden, errno));
      return {};
    }
    if (e.typeflag == archive::kTypeDir) {
      auto parent = Parent(*parts, true);
      if (!parent) return base::Fail(parent.error());
      // The mode keeps only its permission bits, and owner rwx is added so that later entries can
      // be created inside. For example, 0555 becomes 0755. An existing directory keeps its mode.
      if (mkdirat(parent->get(), leaf.c_str(), static_cast<mode_t>((e.mode & 0777) | 0700)) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("creating directory " + e.name, errno));
      }
      return {};
    }
    // Only regular files and directories are extracted: a link could point
    // anywhere by the time something reads through it.
    if (e.typeflag == archive::kTypeSymlink || e.typeflag == archive::kTypeLink) {
      Log(options_.logger, LogLevel::kDebug, "skipping " + base::Quote(e.name) + ": links are not extracted");
      return {};
    }
    // Contiguous files are written like regular ones.
    if (e.typeflag != archive::kTypeReg && e.typeflag != archive::kTypeCont) {
      Log(options_.logger, LogLevel::kWarn,
          "skipping " + base::Quote(e.name) + ": devices and pipes are not extracted");
      return {};
    }
    // The header size is counted before the file is created, so an entry over the limit fails
    // without writing anything.
    total_ += e.size;
    if (total_ > options_.max_extract_bytes) {
      return base::Fail("bundle layer holds more than " + std::to_string(options_.max_extract_bytes) + " bytes");
    }
    auto parent = Parent(*parts, true);
    if (!parent) return base::Fail(parent.error());
    // O_TRUNC lets a later entry with the same name replace an earlier one. Owner read and write
    // is always added to the mode.
    auto out = base::OpenAt(parent->get(), leaf, O_WRONLY | O_CREAT | O_TRUNC,
                            static_cast<mode_t>((e.mode & 0777) | 0600));
    if (!out) return base::FailWrap(out.error(), "creating " + e.name);
    std::vector<char> buf(1 << 20);
    for (;;) {
      // The tar reader returns this entry's data and then 0 at its end.
      auto n = tar.Read(buf.data(), buf.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      if (auto ok = base::WriteAll(out->get(), std::string_view(buf.data(), *n)); !ok) {
        return base::FailWrap(ok.error(), "writing " + e.name);
      }
    }
    return {};
  }

  // root_ is borrowed; the fd belongs to the caller and must stay open while Run works.
  int root_;
  const Options& options_;
  // These totals accumulate over the whole layer, not per entry.
  int64_t total_ = 0, entries_ = 0;
};

// A file of the pulled directory, read without following any link on the
// way: nothing in that directory came from us.
base::Result<std::string> ReadBack(int root, const std::string& path, int64_t limit) {
  // Every failure to find or open the file, including a directory or a special file in its place,
  // is reported as "bundle has no <path>".
  auto missing = [&] { return base::Fail("bundle has no " + path); };
  auto parts = SafeComponents(path);
  if (!parts || parts->empty()) return missing();
  auto dir = base::OpenDirectoryAt(root, ".");
  // The walk stops at the first directory that fails to open, and dir keeps that error.
  for (size_t i = 0; dir && i + 1 < parts->size(); ++i) dir = base::OpenDirectoryAt(dir->get(), (*parts)[i]);
  if (!dir) return missing();
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the S_ISREG check then refuses
  // it.
  auto f = base::OpenAt(dir->get(), parts->back(), O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (!f || ::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  // The size is checked from fstat and again while reading, because the file can change after the
  // fstat.
  if (st.st_size > limit) return base::Fail(path + " is too large");
  std::string text;
  archive::FileReader r(f->get());
  char buf[64 << 10];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return base::Fail(base::Error::Wrap(n.error(), "reading " + path));
    if (*n == 0) return text;
    if (static_cast<int64_t>(text.size() + *n) > limit) return base::Fail(path + " is too large");
    text.append(buf, *n);
  }
}

base::Result<void> PullInto(const base::Context& ctx, const std::string& bundle_ref, const std::string& directory,
                            const Options& options, RegistryAccess& access) {
  auto ref = ParseBundleReference(bundle_ref);
  if (!ref) return base::Fail(ref.error());
  auto repo = access.Repository(ctx, *ref);
  if (!repo) return base::Fail(repo.error());
  auto fetched = (*repo)->FetchReference(ctx, ref->reference);
  if (!fetched) return base::Fail(base::Error::Wrap(fetched.error(), "fetching bundle " + bundle_ref));
  // An index is refused before anything below it is read.
  auto names_index = ItemLoader::NamesIndex(*fetched);
  if (!names_index) return base::Fail(base::Error::Wrap(names_index.error(), "reading bundle " + bundle_ref));
  if (*names_index) {
    return base::Fail(base::Quote(bundle_ref) + " is not a bundle: it names an index");
  }
  ItemLoader loader;
  // The manifest already fetched is passed in, so Load does not ask the registry for it again.
  auto item = loader.Load(ctx, *repo, fetched->desc.digest, &*fetched);
  if (!item) return base::Fail(item.error());
  auto layer = BundleLayer(*item->image, bundle_ref);
  if (!layer) return base::Fail(layer.error());

  std::error_code ec;
  std::filesystem::path dir(directory);
  // An empty path or one that resolves to "/" is refused before remove_all can delete it.
  if (directory.empty() || std::filesystem::weakly_canonical(dir, ec) == "/") {
    return base::Fail("refusing to pull into " + base::Quote(directory));
  }
  // Whatever the directory held is deleted, so a pull replaces it wholesale. A directory that does
  // not exist is not an error.
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail("removing " + directory + ": " + ec.message());
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("creating " + directory + ": " + ec.message());
  // O_NOFOLLOW refuses a symlink in place of the directory that was just created.
  auto root = base::OpenDirectory(directory, O_NOFOLLOW);
  if (!root) return base::FailWrap(root.error(), "opening " + directory);

  // The directory has already been emptied when this fetch runs, so a failure from here on leaves
  // it empty or partly filled.
  auto stream = (*repo)->Fetch(ctx, Desc(layer->media_type, layer->digest, layer->size));
  if (!stream) return base::Fail(base::Error::Wrap(stream.error(), "fetching bundle layer " + layer->digest));
  // Each reader wraps the one declared before it (registry stream, gzip, tar), so all of them must
  // stay alive until the drains below finish.
  StreamReader in(**stream);
  archive::GzipReader gz(in);
  archive::TarReader tar(gz);
  Extractor x(root->get(), options);
  if (auto ok = x.Run(tar); !ok) return base::Fail(base::Error::Wrap(ok.error(), "extracting bundle layer"));
  // Read to the end: gzip checks its trailer, the stream the layer's digest.
  if (auto ok = archive::Drain(gz); !ok) return base::Fail(base::Error::Wrap(ok.error(), "extracting bundle layer"));
  if (auto ok = archive::Drain(in); !ok) return base::Fail(base::Error::Wrap(ok.error(), "extracting bundle layer"));
  // The lock is read from the extracted files, limited to kMaxLockBytes, so a layer without it
  // fails the pull after extraction.
  auto text = ReadBack(root->get(), kLockPath, kMaxLockBytes);
  if (!text) return base::Fail(text.error());
  // The parsed lock is discarded; parsing only makes a malformed lock fail the pull.
  if (auto lock = ParseImagesLock(*text); !lock) return base::Fail(lock.error());
  return {};
}

}  // namespace

base::Result<void> Pull(const base::Context& ctx, const std::string& bundle_ref, const std::string& directory,
                        const Options& options) {
  // Each pull builds its own registry access from the options.
  auto access = RegistryAccess::New(options);
  if (!access) return base::Fail(access.error());
  Log(options.logger, LogLevel::kInfo, "pulling bundle " + bundle_ref + " into " + directory);
  if (auto ok = PullInto(ctx, bundle_ref, directory, options, **access); !ok) return ok;
  Log(options.logger, LogLevel::kInfo, "pulled bundle into " + directory);
  return {};
}

}  // namespace bundle
