// Streaming SHA-256 and the "sha256:<hex>" digest form used for OCI content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // Lower-case hex of the hash; the object starts over afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
// "sha256:" and the lower-case hex.
std::string Sha256Digest(std::string_view data);

// Streams a file through SHA-256 with a fixed-size buffer; gives the digest
// ("sha256:...") and the number of bytes read.
struct FileDigest {
  std::string digest;
  uint64_t size = 0;
};
base::Result<FileDigest> DigestFile(const std::string& path);
// The same over an open descriptor from its current offset to the end; `path`
// names it in errors. Stops with the context's error once it is done.
base::Result<FileDigest> DigestFd(const base::Context& ctx, int fd, const std::string& path);

// Whether "sha256:" followed by 64 lower-case hex digits.
bool IsSha256Digest(std::string_view digest);

}  // namespace crypto
