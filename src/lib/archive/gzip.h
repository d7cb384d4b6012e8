// A gzip writer on zlib with a fixed, reproducible header: no file name,
// comment or extra field, modification time 0, operating system "unknown";
// and the one gzip reader of the program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/archive/reader.h"
#include "lib/archive/writer.h"
#include "lib/base/error.h"

namespace archive {

inline constexpr int kBestSpeed = 1;

class GzipWriter : public Writer {
 public:
  explicit GzipWriter(Writer& out, int level = kBestSpeed);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Result<void> Write(std::string_view data) override;
  // Flushes the compressed stream and writes the trailer.
  base::Result<void> Close();

 private:
  base::Result<void> Deflate(std::string_view data, int flush);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Writer& out_;
  bool closed_ = false;
};

// The decompressed bytes of a gzip stream. Members in a row read as one
// stream, as gzip reads them; each member's checksum and length are checked,
// and the input must end right after a member: anything else, a cut stream
// above all, is an error, never a short read. An error sticks: every later
// call returns it.
class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the fixed part of the first member's header: "EOF" when the input
  // is empty, "unexpected EOF" when it is shorter, "gzip: invalid header"
  // when it is no gzip. Read does this first unless it was done.
  base::Result<void> ReadHeader();
  base::Result<size_t> Read(char* buf, size_t size) override;

 private:
  base::Result<size_t> Inflate(char* buf, size_t size);
  base::Result<void> Fill();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One gzip member of `data`, as GzipWriter writes it.
base::Result<std::string> GzipCompress(std::string_view data, int level = kBestSpeed);

}  // namespace archive
