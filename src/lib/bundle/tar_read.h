// Reading tar archives (ustar, PAX and GNU long names) from a stream, gzip
// decompression as a stream, and files read as streams or regions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/oci/target.h"

namespace bundle {

// A stream that can pass over bytes; by default it reads and drops them.
class SkipStream : public oci::ReadStream {
 public:
  virtual base::Result<void> Skip(int64_t n);
};

// Any ReadStream, passed over by reading.
class StreamAdapter : public SkipStream {
 public:
  explicit StreamAdapter(oci::ReadStream& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t size) override { return in_.Read(buf, size); }

 private:
  oci::ReadStream& in_;
};

// `size` bytes of an open file from `offset` on (size -1: to the end).
class FileRegion : public SkipStream {
 public:
  FileRegion(int fd, int64_t offset, int64_t size) : fd_(fd), pos_(offset), left_(size) {}
  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Result<void> Skip(int64_t n) override;
  int64_t Position() const { return pos_; }

 private:
  int fd_;
  int64_t pos_, left_;
};

// The decompressed bytes of a gzip stream (several members in a row allowed).
class GunzipStream : public SkipStream {
 public:
  explicit GunzipStream(oci::ReadStream& in);
  ~GunzipStream() override;
  base::Result<size_t> Read(char* buf, size_t size) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TarEntry {
  std::string name;
  std::string linkname;
  char type = '0';
  int64_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
};

class TarReader {
 public:
  explicit TarReader(SkipStream& in) : in_(in) {}
  // The next entry, passing over what is left of the current one; none at the
  // end of the archive.
  base::Result<std::optional<TarEntry>> Next();
  // Content of the current entry; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t size);
  // Bytes of the archive consumed so far (headers and contents).
  int64_t Offset() const { return offset_; }

 private:
  base::Result<void> ReadFull(char* buf, size_t size);
  base::Result<void> SkipBytes(int64_t n);
  base::Result<std::string> ReadContent(int64_t size, int64_t limit);

  SkipStream& in_;
  int64_t remaining_ = 0, padding_ = 0, offset_ = 0;
  bool done_ = false;
};

// Reads a whole entry content of at most `limit` bytes.
base::Result<std::string> ReadEntry(TarReader& tar, const TarEntry& entry, int64_t limit);

}  // namespace bundle
