/*
 * Finds the per-user qel directory under $HOME and makes its plugins subdirectory when it is
 * missing. localDirPath joins HOME with a relative path and collapses repeated slashes.
 * GetQelPluginConfigDir then walks the joined path prefix by prefix, creates each missing
 * directory, and reports the first failure through MkdirFailed.
 */
#include "runtime/config/config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace runtime::config {

namespace {

std::unexpected<base::Error> MkdirFailed(const std::string& path, int err) {
  std::string msg = std::strerror(err);
  // Lower-cases the first letter of the strerror text so that it reads as a continuation after
  // "mkdir <path>: ".
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return base::Fail(
      base::Error::Wrap(base::Error("mkdir " + path + ": " + msg), "could not make local qel plugins directory"));
}

}  // namespace

base::Result<std::string> localDirPath(std::string_view relative) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return base::Fail(base::Error::Wrap(base::Error("$HOME is not defined", base::ErrorKind::kNotFound),
                                        "could not locate local qel dir"));
  std::string joined = std::string(home) + "/" + std::string(relative);
  std::string out;
  for (char c : joined) {
    // Keeps only the first of consecutive slashes: a HOME of "/home/u/" joins to
    // "/home/u//.config/qel", which becomes "/home/u/.config/qel".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Result<std::string> LocalDir() { return localDirPath(".config/qel"); }

base::Result<std::string> GetQelPluginConfigDir() {
  auto local = LocalDir();
  if (!local) return base::FailWrap(local.error(), "could not find local qel dir for OS");
  std::string dir = *local + "/plugins";
  // Like mkdir -p: each missing directory is made with 0755 (less the umask).
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string path = dir.substr(0, i);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return MkdirFailed(path, ENOTDIR);
    }
    // Another process may create the directory between stat and mkdir; EEXIST is accepted only
    // when the path now exists as a directory.
    if (mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      return MkdirFailed(path, errno);
  }
  return dir;
}

}  // namespace runtime::config
