/*
 * Streams data through zlib's deflate into a downstream Writer as one gzip member. The constructor
 * sets up the stream and its fixed header. Write feeds input in pieces without flushing, and Close
 * finishes the member and writes its trailer. Deflate does the work for both, emptying a 64 KiB
 * buffer into the downstream writer on each round.
 */
#include "lib/archive/gzip.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace archive {

// The header lives here because zlib keeps a pointer to it until it is written. `ready` records
// that deflateInit2 succeeded, so the destructor ends only a started stream.
struct GzipWriter::Impl {
  z_stream zs{};
  gz_header header{};
  bool ready = false;
  std::string out;
};

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kOsUnknown = 255;

base::Error ZlibError(const char* step, int code) {
  return base::Error(std::string("gzip: ") + step + " failed (zlib error " + std::to_string(code) + ")");
}

}  // namespace

GzipWriter::GzipWriter(Writer& out, int level) : impl_(std::make_unique<Impl>()), out_(out) {
  int rc = deflateInit2(&impl_->zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw std::runtime_error("gzip: deflateInit2 failed");
  impl_->ready = true;
  impl_->header.time = 0;
  impl_->header.os = kOsUnknown;
  // The header is set after init and before any deflate, while zlib can still write it.
  if (deflateSetHeader(&impl_->zs, &impl_->header) != Z_OK) throw std::runtime_error("gzip: deflateSetHeader failed");
  impl_->out.resize(kChunk);
}

GzipWriter::~GzipWriter() {
  if (impl_ && impl_->ready) deflateEnd(&impl_->zs);
}

base::Result<void> GzipWriter::Deflate(std::string_view data, int flush) {
  z_stream& zs = impl_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(impl_->out.data());
    zs.avail_out = static_cast<uInt>(impl_->out.size());
    // Z_BUF_ERROR is not treated as a failure; it only means no progress this round, and the exit
    // checks below decide what follows.
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return base::Fail(ZlibError("deflate", rc));
    size_t produced = impl_->out.size() - zs.avail_out;
    if (produced > 0) {
      if (auto r = out_.Write(std::string_view(impl_->out.data(), produced)); !r) return r;
    }
    // Finishing loops until zlib reports the stream's end. Otherwise a full output buffer may hide
    // pending output, so the call returns only once all input is taken and the last round left
    // room.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return {};
    }
  }
}

base::Result<void> GzipWriter::Write(std::string_view data) {
  if (closed_) return base::Fail("gzip: write after close");
  // zlib counts input in 32-bit units; feed very large writes in pieces.
  constexpr size_t kMaxIn = 1u << 30;
  // For example, a 3 GiB write becomes three 1 GiB Deflate calls.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kMaxIn);
    if (auto r = Deflate(piece, Z_NO_FLUSH); !r) return r;
    data.remove_prefix(piece.size());
  }
  return {};
}

base::Result<void> GzipWriter::Close() {
  if (closed_) return {};
  // closed_ is set first, so a second Close returns success without writing another trailer, even
  // if the first Close failed.
  closed_ = true;
  return Deflate({}, Z_FINISH);
}

base::Result<std::string> GzipCompress(std::string_view data, int level) {
  std::string out;
  StringWriter sink(out);
  GzipWriter gz(sink, level);
  if (auto r = gz.Write(data); !r) return base::Fail(r.error());
  if (auto r = gz.Close(); !r) return base::Fail(r.error());
  return out;
}

}  // namespace archive
