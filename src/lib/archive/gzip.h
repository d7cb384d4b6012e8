// A gzip writer on zlib with a fixed, reproducible header: no file name,
// comment or extra field, modification time 0, operating system "unknown".
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// One gzip member of `data`, as GzipWriter writes it.
base::Result<std::string> GzipCompress(std::string_view data, int level = kBestSpeed);

}  // namespace archive
