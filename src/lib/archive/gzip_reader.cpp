/*
 * Decompresses gzip input pulled from another Reader. ReadHeader checks the fixed first ten bytes
 * itself, so that empty, short and foreign input each get their own error, then hands those bytes
 * to zlib, which parses the header again. Inflate then moves between the inside of a member and
 * the gap between members. It refills the shared 64 KiB buffer through Fill and restarts zlib for
 * each further member. Read ties these together and stores any error in the shared state, so every
 * later call returns it.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/archive/gzip.h"

namespace archive {
namespace {

constexpr int kGzipOnly = 15 + 16;  // 32 KiB window, gzip wrapper, no zlib or raw deflate
constexpr size_t kHeaderSize = 10;

// Sorts zlib's messages into three kinds: header problems, a checksum or length mismatch in the
// trailer, and anything else, which is reported as corrupt data with zlib's own text.
base::Error Corrupt(const z_stream& z, int rc) {
  if (rc == Z_MEM_ERROR) return base::Error("gzip: out of memory");
  std::string msg = z.msg ? z.msg : "";
  if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set" ||
      msg == "header crc mismatch") {
    return base::Error("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") return base::Error("gzip: invalid checksum");
  return base::Error("gzip: corrupt data" + (msg.empty() ? "" : " (" + msg + ")"));
}

}  // namespace

struct GzipReader::Impl {
  explicit Impl(Reader& r) : in(r) {
    // A failed start is recorded in `failed`, so ReadHeader, and therefore every Read, returns it.
    if (inflateInit2(&z, kGzipOnly) == Z_OK) {
      ready = true;
    } else {
      failed = base::Error("gzip: cannot start the decompressor");
    }
  }
  ~Impl() {
    if (ready) inflateEnd(&z);
  }

  Reader& in;
  z_stream z{};
  std::vector<char> buf = std::vector<char>(64 << 10);
  bool ready = false;
  bool header = false;     // the first member's fixed header was read
  bool in_member = false;  // inside a member: the input may not end here
  bool eof = false, done = false;
  std::optional<base::Error> failed;
};

GzipReader::GzipReader(Reader& in) : impl_(std::make_unique<Impl>(in)) {}
GzipReader::~GzipReader() = default;

base::Result<void> GzipReader::Fill() {
  auto& s = *impl_;
  // Reads only once zlib has taken all buffered input, and never after the source has reported its
  // end. A zero-byte read sets eof and leaves avail_in at 0, which is how Inflate tells that the
  // input has ended.
  if (s.z.avail_in > 0 || s.eof) return {};
  auto n = s.in.Read(s.buf.data(), s.buf.size());
  if (!n) return base::Fail(n.error());
  if (*n == 0) {
    s.eof = true;
  } else {
    s.z.next_in = reinterpret_cast<Bytef*>(s.buf.data());
    s.z.avail_in = static_cast<uInt>(*n);
  }
  return {};
}

base::Result<void> GzipReader::ReadHeader() {
  auto& s = *impl_;
  if (s.failed) return base::Fail(*s.failed);
  if (s.header) return {};
  size_t have = 0;
  // Loops over short reads until the ten bytes are in or the source ends.
  while (have < kHeaderSize) {
    auto n = s.in.Read(s.buf.data() + have, kHeaderSize - have);
    if (!n) {
      s.failed = n.error();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    have += *n;
  }
  const auto* h = reinterpret_cast<const unsigned char*>(s.buf.data());
  // Zero bytes is a plain end and a few bytes is a cut stream. Ten bytes must begin with the gzip
  // identification bytes and the deflate method; the optional fields are left to zlib.
  if (have == 0) {
    s.failed = base::Error("EOF");
  } else if (have < kHeaderSize) {
    s.failed = base::Error("unexpected EOF");
  } else if (h[0] != 0x1f || h[1] != 0x8b || h[2] != Z_DEFLATED) {
    s.failed = base::Error("gzip: invalid header");
  }
  if (s.failed) return base::Fail(*s.failed);
  // zlib reads the header again, with its optional fields and checksum.
  s.z.next_in = reinterpret_cast<Bytef*>(s.buf.data());
  s.z.avail_in = static_cast<uInt>(have);
  // Setting in_member here makes any input that ends before the first member's trailer an error.
  s.header = s.in_member = true;
  return {};
}

base::Result<size_t> GzipReader::Inflate(char* out, size_t size) {
  auto& s = *impl_;
  for (;;) {
    if (auto ok = Fill(); !ok) return base::Fail(ok.error());
    // After Fill, zero buffered input here can only mean that the source has ended.
    if (!s.in_member) {
      // Between members: the input may end, or another member begins.
      if (s.z.avail_in == 0) {
        s.done = true;
        return size_t{0};
      }
      // Bytes after a member are read as a new member. If they do not start with a gzip header,
      // inflate fails and Corrupt reports an invalid header.
      inflateReset(&s.z);
      s.in_member = true;
    }
    // Inside a member, an ended source means the stream was cut.
    if (s.z.avail_in == 0) return base::Fail("unexpected EOF");
    s.z.next_out = reinterpret_cast<Bytef*>(out);
    // Output is capped at 1 GiB per round because zlib counts in 32-bit units.
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    uInt out_before = s.z.avail_out, in_before = s.z.avail_in;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t produced = out_before - s.z.avail_out;
    // A round with neither output nor input taken cannot advance, so it is an error rather than an
    // endless loop. A round that only consumed input, such as header bytes or a member end with no
    // data, loops again instead of returning 0, which would read as the end.
    if (rc == Z_STREAM_END) {
      s.in_member = false;
    } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (produced == 0 && s.z.avail_in == in_before)) {
      return base::Fail(Corrupt(s.z, rc));
    }
    if (produced > 0) return produced;
  }
}

base::Result<size_t> GzipReader::Read(char* buf, size_t size) {
  auto& s = *impl_;
  if (auto ok = ReadHeader(); !ok) return base::Fail(ok.error());
  // A read of zero bytes returns 0 without touching the stream. Once the last member has ended
  // with no input after it, every read returns 0.
  if (s.done || size == 0) return size_t{0};
  auto n = Inflate(buf, size);
  if (!n) s.failed = n.error();
  return n;
}

}  // namespace archive
