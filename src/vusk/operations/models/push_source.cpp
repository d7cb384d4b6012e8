/*
 * Inspects the local directory a push sends, without following symbolic links. A depth-first walk
 * in byte order of names feeds PushSource::Walk, which applies the exclusion globs to
 * root-relative paths and hands files, links and empty directories to its visitor.
 * ValidateModelContent uses the same walk to look for weights files and, unless one is GGUF, reads
 * and checks config.json. isValidSymlink accepts only a relative link whose resolved target stays
 * inside the resolved root. Walk first runs VerifyRootDir, which also rewrites Dir to its absolute
 * form.
 */
#include "vusk/operations/models/push_source.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "lib/base/casemap.h"
#include "lib/base/file.h"
#include "lib/base/glob.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "vusk/operations/models/json_check.h"
#include "vusk/operations/models/paths.h"

namespace vusk::operations::models {
namespace {

enum class WalkAction { kContinue, kSkipDir };
// Gets the full path, the path relative to the root and the entry. kSkipDir
// on a directory skips what is under it; on any other entry it skips the rest
// of the directory holding it.
using TreeVisitor =
    std::function<base::Result<WalkAction>(const std::string& path, const std::string& rel, const WalkEntry& e)>;

// An unlisted directory-entry type byte, such as DT_UNKNOWN, makes ReadDirSorted fall back to
// lstat for that entry.
std::optional<EntryType> TypeOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return EntryType::kRegular;
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kSymlink;
    case DT_FIFO: return EntryType::kFifo;
    case DT_SOCK: return EntryType::kSocket;
    case DT_CHR: return EntryType::kCharDevice;
    case DT_BLK: return EntryType::kBlockDevice;
    default: return std::nullopt;
  }
}

// The entries of a directory in ascending byte order of their names.
base::Result<std::vector<WalkEntry>> ReadDirSorted(const std::string& path) {
  auto listed = base::ReadDirectory(path);
  if (!listed) return base::Fail(listed.error());
  std::vector<WalkEntry> out;
  for (base::DirEntry& ent : *listed) {
    WalkEntry e;
    e.name = std::move(ent.name);
    if (auto t = TypeOfDirent(ent.type)) {
      e.type = *t;
    } else {
      std::string entry_path = joinPath(path, e.name);
      struct stat st;
      // lstat, not stat, so a link is typed as a link and is never followed.
      if (lstat(entry_path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        return base::Fail(base::ErrnoError("lstat " + entry_path, errno));
      }
      e.type = entryTypeOfMode(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  // Comparing std::string orders names by byte value, which fixes the walk order whatever order
  // the file system lists them in.
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<void> WalkDir(const std::string& dir, const std::string& rel_dir, const TreeVisitor& visit) {
  auto entries = ReadDirSorted(dir);
  if (!entries) return base::Fail(entries.error());
  for (const WalkEntry& e : *entries) {
    std::string path = joinPath(dir, e.name);
    // Relative paths are built by plain concatenation rather than joinPath, so they keep names
    // exactly as listed and never start with a separator.
    std::string rel = rel_dir.empty() ? e.name : rel_dir + kPathSeparator + e.name;
    auto action = visit(path, rel, e);
    if (!action) return base::Fail(action.error());
    // On a directory, kSkipDir only prevents descending into it. On any other entry it returns
    // from this directory, so the remaining siblings are not visited, but the parent's loop goes
    // on.
    if (*action == WalkAction::kSkipDir) {
      if (e.IsDir()) continue;
      return {};
    }
    if (e.IsDir()) {
      if (auto r = WalkDir(path, rel, visit); !r) return r;
    }
  }
  return {};
}

// Depth first under `root`, which itself is not visited; links are not followed.
base::Result<void> WalkTree(const std::string& root, const TreeVisitor& visit) { return WalkDir(root, "", visit); }

// The extension keeps its dot and is lower-cased, so "Model.SafeTensors" gives ".safetensors" and
// "w.tar.gz" gives ".gz"; a name without a dot gives "".
std::string LowerExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

}  // namespace

EntryType entryTypeOfMode(unsigned m) {
  if (S_ISREG(m)) return EntryType::kRegular;
  if (S_ISDIR(m)) return EntryType::kDirectory;
  if (S_ISLNK(m)) return EntryType::kSymlink;
  if (S_ISFIFO(m)) return EntryType::kFifo;
  if (S_ISSOCK(m)) return EntryType::kSocket;
  if (S_ISCHR(m)) return EntryType::kCharDevice;
  if (S_ISBLK(m)) return EntryType::kBlockDevice;
  return EntryType::kOther;
}

const char* describeEntryType(EntryType type) {
  switch (type) {
    case EntryType::kRegular: return "a regular file";
    case EntryType::kDirectory: return "a directory";
    case EntryType::kSymlink: return "a symbolic link";
    case EntryType::kFifo: return "a named pipe";
    case EntryType::kSocket: return "a socket";
    case EntryType::kCharDevice: return "a character device";
    case EntryType::kBlockDevice: return "a block device";
    case EntryType::kOther: break;
  }
  return "an entry of unknown type";
}

base::Result<bool> isDirectoryEmpty(const std::string& path) { return base::IsDirectoryEmpty(path); }

base::Result<void> PushSource::VerifyNotEmpty() const {
  auto empty = isDirectoryEmpty(Dir);
  if (!empty) return base::Fail(empty.error());
  if (*empty) return base::Fail("directory is empty, nothing to push: " + Dir);
  return {};
}

// The emptiness check runs on Dir as given; lstat then refuses a root that is itself a link
// instead of following it.
base::Result<void> PushSource::VerifyRootDir() {
  if (auto r = VerifyNotEmpty(); !r) return r;
  auto abs = absPath(Dir);
  if (!abs) return base::FailWrap(abs.error(), "cannot resolve the source directory absolute path");
  Dir = *abs;
  struct stat st;
  if (lstat(Dir.c_str(), &st) != 0) {
    return base::FailWrap(base::ErrnoError("lstat " + Dir, errno), "cannot stat the source directory");
  }
  if (S_ISLNK(st.st_mode)) return base::Fail("model source directory is a symlink");
  return {};
}

base::Result<bool> PushSource::ExcludesMatches(const std::string& rel_path) const {
  // Patterns are tried in order and the first match wins; a malformed pattern fails only when it
  // is reached, so an earlier match hides it.
  for (const std::string& pattern : Exclude) {
    auto m = base::GlobMatch(pattern, rel_path);
    if (!m) return base::Fail(base::Error::Wrap(m.error(), "invalid exclude pattern '" + pattern + "'"));
    if (*m) return true;
  }
  return false;
}

base::Result<void> PushSource::Walk(const WalkVisitor& visit) {
  if (auto r = VerifyRootDir(); !r) return r;
  // The root itself is never passed to the visitor.
  return WalkTree(Dir,
                  [&](const std::string& path, const std::string& rel, const WalkEntry& e) -> base::Result<WalkAction> {
                    auto excluded = ExcludesMatches(rel);
                    if (!excluded) return base::Fail(excluded.error());
                    if (e.IsDir()) {
                      // An excluded directory is pruned whole, so patterns need not also match its
                      // contents.
                      if (*excluded) return WalkAction::kSkipDir;
                      // Judged on the raw listing: a directory whose entries are all
                      // excluded is not empty and gives no layer.
                      auto empty = isDirectoryEmpty(path);
                      if (!empty) return base::Fail(empty.error());
                      // A non-empty directory gives no entry of its own; the entries under it
                      // carry its path.
                      if (!*empty) return WalkAction::kContinue;
                      if (auto r = visit(rel, e); !r) return base::Fail(r.error());
                      // An empty directory has nothing below it, so returning kSkipDir after
                      // visiting just avoids listing it a second time.
                      return WalkAction::kSkipDir;
                    }
                    // Excluded non-directories are dropped, and the walk moves on to the next
                    // sibling.
                    if (*excluded) return WalkAction::kContinue;
                    if (auto r = visit(rel, e); !r) return base::Fail(r.error());
                    return WalkAction::kContinue;
                  });
}

// Validation ignores Exclude: excluded weights still count, and config.json is read even if a
// pattern excludes it.
base::Result<void> PushSource::ValidateModelContent() const {
  bool weights = false, gguf = false;
  auto walked =
      WalkTree(Dir, [&](const std::string&, const std::string&, const WalkEntry& e) -> base::Result<WalkAction> {
        if (e.IsDir()) return WalkAction::kContinue;
        std::string ext = LowerExtension(e.name);
        // Only the entry type is checked, not the file kind, so a symbolic link named "x.bin"
        // counts as weights too.
        if (std::find(kWeightsExtensions.begin(), kWeightsExtensions.end(), ext) == kWeightsExtensions.end()) {
          return WalkAction::kContinue;
        }
        weights = true;
        // GGUF is detected only when a .gguf file is the first weights file in its directory: a
        // directory holding "a.bin" and "b.gguf" stops at "a.bin".
        if (ext == ".gguf") gguf = true;
        // Only the first weights file of a directory counts.
        return WalkAction::kSkipDir;
      });
  if (!walked) return base::FailWrap(walked.error(), "error walking model directory for validation");
  if (!weights) {
    return base::Fail("invalid model content: directory " + base::Quote(Dir) + " is missing model weights (no " +
                      base::Join(kWeightsExtensions, ", ") + " files found)");
  }
  // One GGUF weights file anywhere makes config.json optional.
  if (gguf) return {};
  // Links are followed; a named pipe must not stall the command.
  const std::string path = joinPath(Dir, "config.json");
  auto config = base::ReadRegularFile(path, base::kNoSizeLimit, 0, [&](mode_t type) {
    // The callback builds the error for a config.json that is not a regular file: EISDIR for a
    // directory, and the described entry type otherwise.
    if (S_ISDIR(type)) return base::ErrnoError("read " + path, EISDIR);
    return base::Error("read " + path + ": " + describeEntryType(entryTypeOfMode(type)) + ", not a regular file");
  });
  if (!config) {
    return base::FailWrap(config.error(), "invalid model content: directory " + base::Quote(Dir) +
                                              " is missing a 'config.json' file (and model is not a GGUF model)");
  }
  if (auto r = checkValidJSON(*config); !r) return base::FailWrap(r.error(), "'config.json' is not a valid JSON file");
  return {};
}

base::Result<bool> isPathInsideRoot(const std::string& path, const std::string& root) {
  // Both paths are compared lexically after cleaning. Example: root "/m" and path "/m/a/../../x"
  // clean to "/m" and "/x", and relPath gives "../x", which is outside.
  auto rel = relPath(cleanPath(root), cleanPath(path));
  if (!rel) return base::Fail(rel.error());
  // A name that merely starts with dots, such as "..a", is not a parent step and counts as inside.
  bool outside = *rel == ".." || rel->starts_with(std::string("..") + kPathSeparator);
  return !outside;
}

base::Result<bool> isValidSymlink(const std::string& link_path, const std::string& root) {
  auto abs_link = absPath(link_path);
  if (!abs_link) return base::FailWrap(abs_link.error(), "cannot resolve the symlink path absolute path");
  std::string target(PATH_MAX, '\0');
  // readlink does not add a terminator, so the returned count sets the length of the target.
  ssize_t n = readlink(abs_link->c_str(), target.data(), target.size());
  if (n < 0) {
    return base::FailWrap(base::ErrnoError("readlink " + *abs_link, errno), "cannot readlink symlink " + *abs_link);
  }
  target.resize(static_cast<size_t>(n));
  // Absolute targets are refused whatever they point to.
  if (!target.empty() && target[0] == kPathSeparator) {
    return base::Fail("refusing to process absolute symlink with path " + *abs_link + " and target " + target);
  }
  auto abs_root = absPath(root);
  if (!abs_root) return base::Fail(abs_root.error());
  char resolved[PATH_MAX];
  // realpath resolves the whole chain, so a link to another link is judged by its final target,
  // and a dangling link fails here.
  if (realpath(abs_link->c_str(), resolved) == nullptr) return base::Fail("cannot evaluate symlink " + *abs_link);
  // The root is resolved too, so that a link among the root's own parents
  // does not put every target outside it.
  std::string containing_root = *abs_root;
  char real_root[PATH_MAX];
  // If the root cannot be resolved, its unresolved absolute path is used instead.
  if (realpath(abs_root->c_str(), real_root) != nullptr) containing_root = real_root;
  auto inside = isPathInsideRoot(resolved, containing_root);
  if (!inside) return base::Fail(inside.error());
  if (*inside) return true;
  return base::Fail("symlink points outside the source root directory " + *abs_link + " -> " + resolved);
}

}  // namespace vusk::operations::models
