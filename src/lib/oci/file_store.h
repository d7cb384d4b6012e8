// A destination of graph copies on a local directory: blobs with a title
// annotation become files below it (archives marked for unpacking are
// unpacked there), everything else stays in memory. Nothing is ever written
// outside the directory: paths are walked component by component from an
// open handle on it, and no symbolic link is followed on the way.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/oci/target.h"

namespace oci {

inline constexpr char kAnnotationUnpack[] = "io.deis.oras.content.unpack";
inline constexpr char kAnnotationContentDigest[] = "io.deis.oras.content.digest";

// The error every refused title wraps.
const base::Error& ErrPathTraversalDisallowed();

class FileStore : public Target {
 public:
  // `root` must be an existing directory.
  static base::Result<std::unique_ptr<FileStore>> Open(const std::string& root);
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

  // Removes the temporary files; later calls do nothing.
  void Close();

 private:
  explicit FileStore(std::string root, int fd) : root_(std::move(root)), root_fd_(fd) {}
  base::Result<void> PushTitled(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                ReadStream& content);
  base::Result<void> PushArchive(const base::Context& ctx, const Descriptor& desc, const std::string& title,
                                 ReadStream& content);
  base::Result<void> Unpack(const base::Context& ctx, const std::string& archive, const std::string& title,
                            const std::string& tar_digest);
  base::Result<void> CompleteManifest(const base::Context& ctx, const std::string& bytes);
  base::Result<std::string> TempFile();

  struct PendingArchive {
    std::string path, title, tar_digest;
  };

  const std::string root_;
  int root_fd_ = -1;
  std::mutex mu_;
  std::map<std::string, std::string> blobs_;  // untitled content by digest
  std::map<std::string, Descriptor> tags_;
  std::map<std::string, std::string> titles_;        // written title -> digest
  std::map<std::string, std::string> first_title_;   // digest -> the title it was written under
  std::vector<PendingArchive> pending_;
  std::set<std::string> temp_files_;
  bool closed_ = false;
};

}  // namespace oci
