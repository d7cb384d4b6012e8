// A destination of graph copies on a local directory: blobs with a title
// annotation become files below it (archives marked for unpacking are
// unpacked there); manifests, and other content without a title up to a
// small total, stay in memory, the rest of it is checked and dropped, so
// that memory does not grow with what a manifest lists. Nothing is ever
// written outside the directory: paths are walked component by component
// from an open handle on it, and no symbolic link is followed on the way.
// Every file is written unnamed and linked into place once it is complete and
// checked, and archives wait in unnamed scratch files: a pull killed at any
// point leaves only whole files, and no temporary file behind.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/file.h"
#include "lib/oci/target.h"
#include "lib/oci/verify.h"

namespace oci {

inline constexpr char kAnnotationUnpack[] = "io.deis.oras.content.unpack";
inline constexpr char kAnnotationContentDigest[] = "io.deis.oras.content.digest";

// The error every refused title wraps.
const base::Error& ErrPathTraversalDisallowed();

// Content without a title that is no manifest (a configuration) is kept in
// memory up to this many bytes in all.
inline constexpr int64_t kMaxUntitledBytesKept = int64_t{4} << 20;

// An archive may unpack to at most this many bytes of tar stream, or 64
// times its compressed size when that is more: enough for any real layer,
// while a small archive cannot fill the disk.
inline constexpr int64_t kMinArchiveExpansionLimit = int64_t{1} << 30;
inline constexpr int64_t kArchiveExpansionRatio = 64;

// One blob written to a new, unnamed file chunk by chunk, from any thread,
// and named only by Commit once its size and digest are checked: content
// that is cut short, too long or corrupt never appears under any name.
class BlobWriter {
 public:
  // The file lives on the file system of `dirfd`.
  static base::Result<BlobWriter> Create(int dirfd, const Descriptor& desc, mode_t mode = 0666,
                                         bool source_verifies = false);
  base::Result<void> Write(std::string_view chunk);
  // Checks size and digest once all is written, before the caller prepares
  // the file's place; Commit checks first unless this passed.
  base::Result<void> Check();
  // Links the file as `name` in `dirfd` (replacing a file there).
  base::Result<void> Commit(int dirfd, const std::string& name);
  int fd() const { return file_.fd(); }

 private:
  BlobWriter(base::NewFile file, ContentVerifier check) : file_(std::move(file)), check_(std::move(check)) {}
  base::NewFile file_;
  ContentVerifier check_;
  bool checked_ = false;
};

class FileStore : public Target {
 public:
  // `root` must be an existing directory.
  static base::Result<std::unique_ptr<FileStore>> Open(const std::string& root);
  // On `dir`, an open descriptor of the directory `root`.
  static std::unique_ptr<FileStore> Open(const std::string& root, base::UniqueFd dir);
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  base::Result<Descriptor> Resolve(const base::Context& ctx, const std::string& reference) override;
  base::Result<std::unique_ptr<ReadStream>> Fetch(const base::Context& ctx, const Descriptor& desc) override;
  base::Result<bool> Exists(const base::Context& ctx, const Descriptor& desc) override;
  // Checks size and digest while the content streams; content that does not
  // match is never left in place. A manifest, pushed last, gives every title
  // that shares content with an earlier one its copy, then unpacks the
  // archives titled "." (the links), once every directory stands.
  base::Result<void> Push(const base::Context& ctx, const Descriptor& desc, ReadStream& content) override;
  base::Result<void> Tag(const base::Context& ctx, const Descriptor& desc, const std::string& reference) override;

  // Drops the archives still waiting; later calls do nothing.
  void Close();

 private:
  FileStore(std::string root, base::UniqueFd fd) : root_(std::move(root)), root_fd_(std::move(fd)) {}
  base::Result<void> PushUntitled(const base::Context& ctx, const Descriptor& desc, ReadStream& content);
  base::Result<void> PushTitled(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                ReadStream& content);
  base::Result<void> PushArchive(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                 ReadStream& content);
  struct PendingArchive {
    base::UniqueFd spool;
    int64_t size = 0;
    std::string title, tar_digest;
  };
  // Checks an archive whole before anything of it is written; the paths of
  // the symbolic links it makes.
  base::Result<std::set<std::string>> Scan(const base::Context& ctx, const PendingArchive& a);
  // `last`: no layer of the pull is still to come, so `links` holds every
  // symbolic link the pull has yet to make.
  base::Result<void> Unpack(const base::Context& ctx, const PendingArchive& a, const std::set<std::string>& links,
                            bool last);
  base::Result<void> CompleteManifest(const base::Context& ctx, const std::string& bytes);

  const std::string root_;
  base::UniqueFd root_fd_;
  std::mutex mu_;
  std::map<std::string, std::string> blobs_;  // untitled content by digest
  int64_t untitled_kept_ = 0;                 // bytes of it that are no manifest
  std::set<std::string> dropped_;             // untitled content checked, not kept
  std::map<std::string, Descriptor> tags_;
  std::map<std::string, std::string> titles_;       // written title -> digest
  std::map<std::string, std::string> first_title_;  // digest -> the title it was written under
  std::vector<PendingArchive> pending_;
  bool closed_ = false;
};

}  // namespace oci
