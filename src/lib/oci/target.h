// The storage seam of content-graph copies: a source that resolves a reference
// and streams blobs, and a destination that accepts them. The registry client,
// the in-memory push source and the pull file store all speak it.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/types.h"

namespace oci {

// A stream of blob bytes. Read returns 0 at the end.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // The descriptor whose size and digest the stream itself checks, failing
  // its last read on a mismatch; none when it does not check. Spares a
  // destination hashing the bytes a second time.
  virtual const Descriptor* VerifiedAgainst() const { return nullptr; }
};

// A stream over bytes held in memory.
class StringReadStream : public ReadStream {
 public:
  explicit StringReadStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a whole stream into memory, failing once it holds more than `limit`
// bytes (manifests and configs only; blobs always stream).
base::Result<std::string> ReadAllLimited(ReadStream& in, int64_t limit);

class ReadOnlyTarget {
 public:
  virtual ~ReadOnlyTarget() = default;
  // The descriptor a tag or digest names.
  virtual base::Result<Descriptor> Resolve(const base::Context& ctx, const std::string& reference) = 0;
  // An independent stream of the content; safe to call from several threads.
  virtual base::Result<std::unique_ptr<ReadStream>> Fetch(const base::Context& ctx, const Descriptor& desc) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const Descriptor& desc) = 0;
};

class Target : public ReadOnlyTarget {
 public:
  // Stores exactly desc.size bytes from `content`, which must match desc.digest.
  virtual base::Result<void> Push(const base::Context& ctx, const Descriptor& desc, ReadStream& content) = 0;
  // Points a tag at content already pushed.
  virtual base::Result<void> Tag(const base::Context& ctx, const Descriptor& desc, const std::string& reference) = 0;
};

}  // namespace oci
