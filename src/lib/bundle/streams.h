// The archive readers on registry streams, and regions of a bundle tar file
// pushed as blobs straight from the file.
#pragma once

#include "lib/archive/reader.h"
#include "lib/oci/target.h"

namespace bundle {

class StreamReader : public archive::Reader {
 public:
  explicit StreamReader(oci::ReadStream& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t size) override { return in_.Read(buf, size); }

 private:
  oci::ReadStream& in_;
};

// `size` bytes of an open file from `offset` on.
class FileStream : public oci::ReadStream {
 public:
  FileStream(int fd, int64_t offset, int64_t size) : file_(fd, offset, size) {}
  base::Result<size_t> Read(char* buf, size_t size) override { return file_.Read(buf, size); }

 private:
  archive::FileReader file_;
};

}  // namespace bundle
