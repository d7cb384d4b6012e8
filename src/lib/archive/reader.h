// Byte sources that the archive readers stack on each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace archive {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `size` bytes; 0 only at the end.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // Passes over `n` bytes, failing when fewer are left. By default reads
  // and drops them.
  virtual base::Result<void> Skip(int64_t n);
};

// Reads bytes the caller keeps alive.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Result<void> Skip(int64_t n) override;

 private:
  std::string_view data_;
};

// `size` bytes of an open file from `offset` on; size -1: to the end the file
// has when the reader is made. Reads by position, so that readers may share
// a descriptor, and passes over bytes without reading them.
class FileReader : public Reader {
 public:
  FileReader(int fd, int64_t offset = 0, int64_t size = -1);
  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Result<void> Skip(int64_t n) override;

 private:
  int fd_;
  int64_t pos_, left_;  // left_ -1: not a regular file, read until the end
};

// Reads `in` to its end, so that a stream that checks itself at the end (a
// gzip trailer, a registry blob's digest) gets to do so.
base::Result<void> Drain(Reader& in);

}  // namespace archive
