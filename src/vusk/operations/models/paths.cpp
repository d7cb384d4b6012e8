/*
 * Pure string operations on slash-separated paths; nothing on disk is consulted except the working
 * directory that absPath reads. cleanPath is the normal form used throughout: joinPath and absPath
 * end in it, and relPath cleans both inputs before matching them element by element.
 */
#include "vusk/operations/models/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vusk::operations::models {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == kPathSeparator;
  std::vector<std::string_view> parts;
  // Invariant: parts[0] through parts[dotdots-1] are always "..", and only names pushed after them
  // can be popped.
  size_t dotdots = 0;  // leading ".." of a relative path, which cannot be undone
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(kPathSeparator, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Example: "/a/./b/../../.." keeps a and b, pops b, then pops a, and drops the last ".."
    // because the path is rooted, giving "/". Relative, the same input gives "..".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  // A rooted path with no parts gives "/", which the empty check below leaves alone; only a
  // relative path can come out empty.
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += kPathSeparator;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string s(dir);
  s += kPathSeparator;
  s += name;
  return cleanPath(s);
}

base::Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == kPathSeparator) return cleanPath(path);
  // Starts at 4096 bytes and doubles the buffer while getcwd reports ERANGE; any other errno ends
  // in an error. The resize then trims at the terminator getcwd wrote.
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::ErrnoError("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

base::Result<std::string> relPath(std::string_view basepath, std::string_view targpath) {
  std::string base = cleanPath(basepath);
  std::string targ = cleanPath(targpath);
  if (targ == base) return std::string(".");
  // A base of "." is the current directory, so it contributes no elements to match against.
  if (base == ".") base.clear();
  auto cannot = [&] {
    return base::Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  bool base_rooted = !base.empty() && base[0] == kPathSeparator;
  bool targ_rooted = !targ.empty() && targ[0] == kPathSeparator;
  // An absolute path and a relative one have no lexical relation.
  if (base_rooted != targ_rooted) return cannot();
  // Step both to their first differing elements.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kPathSeparator) ++bi;
    while (ti < tl && targ[ti] != kPathSeparator) ++ti;
    // When one path is a prefix of the other, its empty remaining slice differs from the other's
    // next element, which ends the loop.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A leftover ".." in base climbs above the common part to a directory whose name cannot be known
  // lexically.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // Example: base "a/b/c" and targ "a/x" share "a". The rest of base, "b/c", has one separator,
  // which gives "../..", and appending "x" gives "../../x".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) seps += base[k] == kPathSeparator;
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += kPathSeparator;
      out += targ.substr(t0);
    }
    return out;
  }
  // Base is used up, so the target lies under it and its remainder is the answer.
  return targ.substr(t0);
}

}  // namespace vusk::operations::models
