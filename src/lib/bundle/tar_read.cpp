/*
 * Reads tar archives, optionally gzip-compressed, as forward-only streams. FileRegion reads a
 * bounded span of an open file with pread and skips by moving its position, while SkipStream::Skip
 * reads and discards; GunzipStream decompresses one or more concatenated gzip members with zlib.
 * TarReader sits on a stream that can read and skip: Next skips what remains of the previous entry
 * and its padding, folds pax and GNU long-name headers into the following entry, and returns it.
 * Read and ReadEntry then give that entry's content until the next call to Next.
 */
#include "lib/bundle/tar_read.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace bundle {
namespace {

// Tar works in 512-byte blocks: each header fills one, and content is padded to a multiple.
constexpr size_t kBlock = 512;

bool AllZero(const char* b) {
  for (size_t i = 0; i < kBlock; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Text fields end at the first NUL or at their width, so a 100-byte name with no NUL is read
// whole.
std::string Field(const char* b, size_t off, size_t len) {
  size_t n = 0;
  while (n < len && b[off + n] != 0) ++n;
  return std::string(b + off, n);
}

// With the top bit set the field is big-endian base-256, the first byte's low six bits leading;
// otherwise octal text with leading and trailing spaces or NULs, so "0000644\0" gives 420.
base::Result<int64_t> Number(const char* b, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(b + off);
  if (p[0] & 0x80) {  // base-256
    // The second bit marks a negative base-256 number, which no field here accepts.
    if (p[0] & 0x40) return base::Fail("tar: negative number in header");
    uint64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      // v below 2^55 before each shift keeps the result below 2^63, so it fits int64_t.
      if (v >> 55) return base::Fail("tar: number in header too large");
      v = (v << 8) | p[i];
    }
    return static_cast<int64_t>(v);
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == 0)) ++i;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    // v below 2^58 keeps v*8+7 below 2^61.
    if (v >> 58) return base::Fail("tar: number in header too large");
    v = v * 8 + (p[i] - '0');
  }
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != 0) return base::Fail("tar: invalid number in header");
  }
  return v;
}

// The checksum is computed with its own eight bytes taken as spaces; both the unsigned and the
// signed byte sum are accepted, since tar writers have used either.
bool ChecksumOk(const char* b) {
  auto want = Number(b, 148, 8);
  if (!want) return false;
  int64_t sum = 0, ssum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    sum += c;
    ssum += static_cast<signed char>(c);
  }
  return *want == sum || *want == ssum;
}

}  // namespace

// Reads and discards in 64 KiB chunks; data ending before n bytes is an error.
base::Result<void> SkipStream::Skip(int64_t n) {
  char buf[64 << 10];
  while (n > 0) {
    auto got = Read(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail("unexpected end of data");
    n -= static_cast<int64_t>(*got);
  }
  return {};
}

base::Result<size_t> FileRegion::Read(char* buf, size_t size) {
  // A negative left_ means no bound; otherwise reads stop at the region's end and return 0 there.
  if (left_ >= 0) size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left_));
  if (size == 0) return size_t{0};
  for (;;) {
    // pread leaves the descriptor's own offset alone, so several regions of one file can be read
    // independently.
    ssize_t n = pread(fd_, buf, size, pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    pos_ += n;
    if (left_ >= 0) left_ -= n;
    return static_cast<size_t>(n);
  }
}

// Skipping only moves the position, reading nothing; an unbounded region never fails here, even
// past the end of the file.
base::Result<void> FileRegion::Skip(int64_t n) {
  if (left_ >= 0 && n > left_) return base::Fail("unexpected end of data");
  pos_ += n;
  if (left_ >= 0) left_ -= n;
  return {};
}

struct GunzipStream::Impl {
  oci::ReadStream& in;
  z_stream z{};
  std::vector<char> buf = std::vector<char>(64 << 10);
  bool eof_in = false, end = false, started = false, any = false;
  // 15 + 16 selects a 32 KiB window with gzip framing, so raw deflate or zlib-wrapped data is
  // refused.
  explicit Impl(oci::ReadStream& s) : in(s) { inflateInit2(&z, 15 + 16); }
  ~Impl() { inflateEnd(&z); }
};

GunzipStream::GunzipStream(oci::ReadStream& in) : impl_(std::make_unique<Impl>(in)) {}
GunzipStream::~GunzipStream() = default;

base::Result<size_t> GunzipStream::Read(char* out, size_t size) {
  auto& s = *impl_;
  if (size == 0 || s.end) return size_t{0};
  s.z.next_out = reinterpret_cast<Bytef*>(out);
  // avail_out is a uInt, so one call fills at most 1 GiB.
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
  while (s.z.avail_out > 0) {
    if (s.z.avail_in == 0 && !s.eof_in) {
      auto n = s.in.Read(s.buf.data(), s.buf.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        s.eof_in = true;
      } else {
        s.z.next_in = reinterpret_cast<Bytef*>(s.buf.data());
        s.z.avail_in = static_cast<uInt>(*n);
      }
    }
    if (s.z.avail_in == 0 && s.eof_in) {
      // Only between members may the input end.
      if (s.started || !s.any) return base::Fail("gzip: unexpected end of data");
      s.end = true;
      break;
    }
    s.started = true;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Bytes after a member are read as another gzip member, so concatenated members decompress
      // as one stream; trailing bytes that are not a member fail in inflate.
      inflateReset(&s.z);
      s.started = false;
      s.any = true;
      if (s.z.avail_in == 0 && s.eof_in) {
        s.end = true;
        break;
      }
      continue;
    }
    // Z_BUF_ERROR with no input only means inflate needs more; the loop fetches it or reaches end
    // of input.
    if (rc == Z_BUF_ERROR && s.z.avail_in == 0) continue;
    if (rc != Z_OK) return base::Fail(std::string("gzip: ") + (s.z.msg ? s.z.msg : "invalid data"));
  }
  return size - s.z.avail_out;
}

base::Result<void> TarReader::ReadFull(char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    auto n = in_.Read(buf + done, size - done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("tar: unexpected end of archive");
    done += *n;
  }
  // offset_ counts bytes consumed from the underlying stream: headers, content and padding alike.
  offset_ += static_cast<int64_t>(size);
  return {};
}

base::Result<void> TarReader::SkipBytes(int64_t n) {
  if (n <= 0) return {};
  if (auto ok = in_.Skip(n); !ok) return base::Fail(base::Error::Wrap(ok.error(), "tar"));
  offset_ += n;
  return {};
}

// Reads a whole extended-header body, capped at limit, then skips its padding: a 100-byte body is
// followed by 412 pad bytes.
base::Result<std::string> TarReader::ReadContent(int64_t size, int64_t limit) {
  if (size > limit) return base::Fail("tar: extended header too large");
  std::string s(static_cast<size_t>(size), '\0');
  if (auto ok = ReadFull(s.data(), s.size()); !ok) return base::Fail(ok.error());
  int64_t pad = (kBlock - size % kBlock) % kBlock;
  if (auto ok = SkipBytes(pad); !ok) return base::Fail(ok.error());
  return s;
}

base::Result<std::optional<TarEntry>> TarReader::Next() {
  if (done_) return std::optional<TarEntry>();
  // What the caller left unread of the previous entry, plus its padding, is skipped first, so
  // callers need not read entries they ignore.
  if (auto ok = SkipBytes(remaining_ + padding_); !ok) return base::Fail(ok.error());
  remaining_ = padding_ = 0;
  // pax values and long names live only for this call, so they apply to the next real entry alone;
  // global 'g' headers are read and dropped.
  std::map<std::string, std::string> pax;
  std::optional<std::string> long_name, long_link;
  for (;;) {
    char b[kBlock];
    if (auto ok = ReadFull(b, kBlock); !ok) return base::Fail(ok.error());
    // A single zero block ends the archive; later calls return nullopt without reading.
    if (AllZero(b)) {
      done_ = true;
      return std::optional<TarEntry>();
    }
    if (!ChecksumOk(b)) return base::Fail("tar: invalid header checksum");
    auto size = Number(b, 124, 12);
    if (!size) return base::Fail(size.error());
    char type = b[156];
    if (type == 'x' || type == 'g') {
      auto text = ReadContent(*size, 1 << 20);
      if (!text) return base::Fail(text.error());
      if (type == 'g') continue;
      std::string_view rest = *text;
      // Each pax record is "len key=value\n" where len counts the whole record, itself included:
      // "11 path=ab\n" has len 11 and sets path to ab.
      while (!rest.empty()) {
        auto sp = rest.find(' ');
        if (sp == std::string_view::npos) return base::Fail("tar: invalid extended header");
        size_t len = 0;
        for (char c : rest.substr(0, sp)) {
          if (c < '0' || c > '9') return base::Fail("tar: invalid extended header");
          len = len * 10 + (c - '0');
          // len is checked against what remains after each digit, which also keeps it from
          // overflowing.
          if (len > rest.size()) return base::Fail("tar: invalid extended header");
        }
        if (len <= sp + 1 || rest[len - 1] != '\n') return base::Fail("tar: invalid extended header");
        std::string_view record = rest.substr(sp + 1, len - sp - 2);
        auto eq = record.find('=');
        if (eq == std::string_view::npos) return base::Fail("tar: invalid extended header");
        pax[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
        rest = rest.substr(len);
      }
      continue;
    }
    if (type == 'L' || type == 'K') {
      auto text = ReadContent(*size, 1 << 20);
      if (!text) return base::Fail(text.error());
      std::string v = text->substr(0, text->find('\0'));
      (type == 'L' ? long_name : long_link) = v;
      continue;
    }
    TarEntry e;
    // A NUL type flag, used by old tars for a regular file, is reported as '0'.
    e.type = type == 0 ? '0' : type;
    std::string name = Field(b, 0, 100);
    if (Field(b, 257, 5) == "ustar") {
      std::string prefix = Field(b, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Name precedence: pax path, then a GNU long name, then the header name joined to its ustar
    // prefix.
    e.name = long_name ? *long_name : name;
    e.linkname = long_link ? *long_link : Field(b, 157, 100);
    auto mode = Number(b, 100, 8);
    auto mtime = Number(b, 136, 12);
    if (!mode || !mtime) return base::Fail("tar: invalid number in header");
    e.mode = *mode;
    e.mtime = *mtime;
    e.size = *size;
    if (auto it = pax.find("path"); it != pax.end()) e.name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) e.linkname = it->second;
    // A pax size overrides the header's and must be a non-negative decimal with nothing after it.
    if (auto it = pax.find("size"); it != pax.end()) {
      char* end = nullptr;
      long long v = std::strtoll(it->second.c_str(), &end, 10);
      if (it->second.empty() || *end != 0 || v < 0) return base::Fail("tar: invalid size in extended header");
      e.size = v;
    }
    // Only regular files carry content; links and directories declare none.
    if (e.type >= '1' && e.type <= '6') e.size = 0;
    // Padding rounds content up to a block: a 1000-byte entry takes 1024 bytes, pad 24.
    remaining_ = e.size;
    padding_ = (kBlock - e.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(e));
  }
}

base::Result<size_t> TarReader::Read(char* buf, size_t size) {
  // Reads never cross into the next header; at the end of the entry this returns 0.
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), remaining_));
  if (size == 0) return size_t{0};
  auto n = in_.Read(buf, size);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail("tar: unexpected end of archive");
  remaining_ -= static_cast<int64_t>(*n);
  offset_ += static_cast<int64_t>(*n);
  return *n;
}

// Reads the entry's whole content into memory, refusing before reading if its size exceeds limit.
base::Result<std::string> ReadEntry(TarReader& tar, const TarEntry& entry, int64_t limit) {
  if (entry.size > limit) {
    return base::Fail("entry " + entry.name + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string out(static_cast<size_t>(entry.size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    auto n = tar.Read(out.data() + done, out.size() - done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("tar: unexpected end of archive");
    done += *n;
  }
  return out;
}

}  // namespace bundle
