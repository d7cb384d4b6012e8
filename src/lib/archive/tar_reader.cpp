/*
 * Parses tar archives block by block: Next passes over whatever content and padding the current
 * entry still has, then reads headers. PAX and GNU metadata headers are gathered into a Pending
 * record until a real entry header arrives, and they override that header's fields. Read hands out
 * the entry's content, bounded by remaining_. offset_ counts every byte taken from the input, and
 * Consume, ReadBlock, ReadMeta and Read each advance it. Once an error is stored in failed_, Next
 * and Read keep returning it.
 */
#include <cstring>
#include <limits>
#include <tuple>

#include "lib/archive/tar.h"
#include "lib/base/quote.h"

namespace archive {
namespace {

constexpr int64_t kBlock = static_cast<int64_t>(kBlockSize);
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

base::Error Invalid(const std::string& what) { return base::Error("tar: " + what); }
base::Error Truncated() { return base::Error("unexpected EOF"); }

bool AllZero(const char* b) {
  for (int64_t i = 0; i < kBlock; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A text field, up to its first NUL.
std::string Field(const char* b, size_t off, size_t len) {
  // A field that fills all `len` bytes has no NUL and is taken whole.
  size_t n = 0;
  while (n < len && b[off + n] != 0) ++n;
  return std::string(b + off, n);
}

// A numeric field: octal digits with blanks or NULs around them, or, when
// the first byte has its high bit set, a base-256 number. Negative numbers
// and numbers beyond int64 are refused.
std::optional<int64_t> Number(const char* b, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(b + off);
  // Base-256 form: the remaining 6 bits of the first byte and every following byte form a
  // big-endian number.
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return std::nullopt;  // the sign bit
    uint64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      // Refusing when bits above the 55th are set keeps the value below 2^63 after the next 8-bit
      // shift, so it always fits int64.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return static_cast<int64_t>(v);
  }
  size_t i = 0, end = len;
  while (i < end && (p[i] == ' ' || p[i] == 0)) ++i;
  while (end > i && (p[end - 1] == ' ' || p[end - 1] == 0)) --end;
  // Blanks and NULs on both sides have been stripped, so an all-blank field reads as 0.
  int64_t v = 0;
  for (; i < end; ++i) {
    // Stopping once v reaches 2^60 keeps v * 8 + 7 below 2^63.
    if (p[i] < '0' || p[i] > '7' || (v >> 60) != 0) return std::nullopt;
    v = v * 8 + (p[i] - '0');
  }
  return v;
}

bool ChecksumOk(const char* b) {
  // The stored checksum is itself an octal field at bytes 148..155. Those bytes are summed as if
  // they were eight spaces.
  auto want = Number(b, 148, 8);
  if (!want) return false;
  int64_t sum = 0, ssum = 0;
  for (int64_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    sum += c;
    ssum += static_cast<signed char>(c);
  }
  // Both the unsigned and the signed-byte sums are accepted; a byte 0xFF adds 255 to the first and
  // -1 to the second.
  return *want == sum || *want == ssum;
}

// Decimal digits only, within int64.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    // Refuses before the multiply-add could pass INT64_MAX. An empty string is refused too, so ""
    // never reads as 0.
    if (c < '0' || c > '9' || v > (kMaxInt - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A PAX time: optional "-", seconds, optional "." and a fraction.
bool PaxTime(std::string_view s, int64_t& sec, int64_t& nsec) {
  bool neg = s.starts_with("-");
  if (neg) s.remove_prefix(1);
  std::string_view frac;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    frac = s.substr(dot + 1);
    s = s.substr(0, dot);
  }
  auto whole = Decimal(s);
  if (!whole) return false;
  int64_t n = 0;
  // The fraction is padded or cut to nine digits: "1.5" gives 500000000 and "1.0000000019" gives
  // 1. Digits past the ninth must still be digits.
  for (size_t i = 0; i < 9; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  for (size_t i = 9; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return false;
  }
  sec = neg ? -*whole : *whole;
  nsec = n;
  // Makes nsec non-negative: "-1.5" reads as whole 1 and n 500000000, giving sec -1 and then -2
  // with nsec 500000000, which is still -1.5 seconds.
  if (neg && n > 0) {
    sec -= 1;
    nsec = 1'000'000'000 - n;
  }
  return true;
}

// What extended headers and GNU long names say about the next entry.
struct Pending {
  std::optional<std::string> path, linkpath, uname, gname;
  std::optional<int64_t> size, uid, gid;
  std::optional<std::pair<int64_t, int64_t>> mtime, atime;
  // Set once any record is read into this header, including keys that change nothing; an
  // end-of-archive block then counts as metadata without an entry.
  bool any = false;
};

// Records are "<len> <key>=<value>\n", where len counts the whole record, including its own
// digits, the space and the newline. With a null `out` the records are only checked.
base::Result<void> ParsePax(std::string_view rest, Pending* out) {
  const base::Error bad = Invalid("invalid extended header");
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos || sp == 0) return base::Fail(bad);
    auto len = Decimal(rest.substr(0, sp));
    // The length must leave room for at least one byte between the space and the newline, and it
    // must not run past the data. For "11 path=ab\n", sp is 2 and len is 11.
    if (!len || *len <= static_cast<int64_t>(sp) + 2 || *len > static_cast<int64_t>(rest.size())) {
      return base::Fail(bad);
    }
    std::string_view record = rest.substr(0, static_cast<size_t>(*len));
    rest.remove_prefix(static_cast<size_t>(*len));
    if (record.back() != '\n') return base::Fail(bad);
    // Drops the length, the space and the trailing newline, leaving "key=value".
    record = record.substr(sp + 1, record.size() - sp - 2);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::Fail(bad);
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (!out) continue;  // a global header: read, checked and ignored
    auto text = [&](std::optional<std::string>& field) -> base::Result<void> {
      if (value.find('\0') != std::string_view::npos) return base::Fail(bad);
      field = std::string(value);
      return {};
    };
    auto number = [&](std::optional<int64_t>& field, const char* what) -> base::Result<void> {
      auto v = Decimal(value);
      if (!v)
        return base::Fail(Invalid("invalid " + std::string(what) + " " + base::Quote(value) + " in extended header"));
      field = *v;
      return {};
    };
    auto time = [&](std::optional<std::pair<int64_t, int64_t>>& field) -> base::Result<void> {
      int64_t sec, nsec;
      if (!PaxTime(value, sec, nsec)) return base::Fail(bad);
      field = std::pair{sec, nsec};
      return {};
    };
    // A default Result is success, so an unrecognized key leaves `ok` passing.
    base::Result<void> ok;
    if (key == "path") ok = text(out->path);
    else if (key == "linkpath") ok = text(out->linkpath);
    else if (key == "uname") ok = text(out->uname);
    else if (key == "gname") ok = text(out->gname);
    else if (key == "size") ok = number(out->size, "size");
    else if (key == "uid") ok = number(out->uid, "uid");
    else if (key == "gid") ok = number(out->gid, "gid");
    else if (key == "mtime") ok = time(out->mtime);
    else if (key == "atime") ok = time(out->atime);
    // Other keys change nothing here, and are not kept.
    if (!ok) return ok;
    out->any = true;
  }
  return {};
}

// Hard links, symlinks, character and block devices, directories and FIFOs ('1' to '6').
// Contiguous files ('7') keep their size.
bool HeaderOnly(char type) { return type >= kTypeLink && type <= kTypeFifo; }

}  // namespace

// Passes over n input bytes; zero or negative n does nothing.
base::Result<void> TarReader::Consume(int64_t n) {
  if (n <= 0) return {};
  if (auto ok = in_.Skip(n); !ok) return ok;
  offset_ += n;
  return {};
}

// Returns 0 at a clean end of input and 512 for a full block. Any partial block is a truncation.
base::Result<size_t> TarReader::ReadBlock(char* block) {
  size_t done = 0;
  while (done < kBlockSize) {
    auto n = in_.Read(block + done, kBlockSize - done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  if (done != 0 && done != kBlockSize) return base::Fail(Truncated());
  offset_ += static_cast<int64_t>(done);
  return done;
}

// Reads a metadata payload whole, refusing one over kMaxTarMetaSize before allocating. A short
// input is a truncation.
base::Result<std::string> TarReader::ReadMeta(int64_t size) {
  if (size > kMaxTarMetaSize) {
    return base::Fail(Invalid("extended header of " + std::to_string(size) + " bytes; at most " +
                              std::to_string(kMaxTarMetaSize) + " are read"));
  }
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t done = 0; done < s.size();) {
    auto n = in_.Read(s.data() + done, s.size() - done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(Truncated());
    done += *n;
  }
  offset_ += size;
  // Skips to the next block boundary: a 30-byte payload skips 482 bytes. The outer modulo makes a
  // 512-byte payload skip 0 rather than 512.
  if (auto ok = Consume((kBlock - size % kBlock) % kBlock); !ok) return base::Fail(ok.error());
  return s;
}

base::Result<std::optional<TarEntry>> TarReader::Next() {
  // Errors stick here, and Read stores its errors in the same place.
  if (failed_) return base::Fail(*failed_);
  if (done_) return std::optional<TarEntry>();
  auto e = ReadEntry();
  if (!e) failed_ = e.error();
  return e;
}

base::Result<std::optional<TarEntry>> TarReader::ReadEntry() {
  // Content the caller did not read, plus its padding, is skipped before the next header.
  if (auto ok = Consume(remaining_ + padding_); !ok) return base::Fail(ok.error());
  remaining_ = padding_ = 0;
  Pending pending;
  std::optional<std::string> long_name, long_link;
  for (;;) {
    char b[kBlockSize];
    auto got = ReadBlock(b);
    if (!got) return base::Fail(got.error());
    // End of input before any end-of-archive block: this is an empty archive only when no byte was
    // ever read.
    if (*got == 0) {
      if (offset_ == 0) {  // no bytes at all: an empty archive
        done_ = true;
        return std::optional<TarEntry>();
      }
      return base::Fail(Truncated());
    }
    if (AllZero(b)) {
      // Metadata headers must be followed by the entry they describe.
      if (pending.any || long_name || long_link) return base::Fail(Invalid("extended header without an entry"));
      // The second zero block may be missing; anything else may not follow.
      got = ReadBlock(b);
      if (!got) return base::Fail(got.error());
      // A clean end of input or a second zero block ends the archive.
      if (*got != 0 && !AllZero(b)) return base::Fail(Invalid("invalid header after the end-of-archive block"));
      done_ = true;
      return std::optional<TarEntry>();
    }
    // The checksum is checked before any field is trusted.
    if (!ChecksumOk(b)) return base::Fail(Invalid("invalid header checksum"));
    auto size = Number(b, 124, 12);
    if (!size) return base::Fail(Invalid("invalid size in header"));
    char type = b[156];
    // PAX headers ('x' for the next entry, 'g' global) carry their records as content. The loop
    // then moves on to the following header.
    if (type == kTypeXHeader || type == kTypeXGlobal) {
      auto text = ReadMeta(*size);
      if (!text) return base::Fail(text.error());
      // Global records are parsed only for validity; nothing in them reaches an entry.
      if (auto ok = ParsePax(*text, type == kTypeXHeader ? &pending : nullptr); !ok) return base::Fail(ok.error());
      continue;
    }
    if (type == kTypeGnuLongName || type == kTypeGnuLongLink) {
      // A GNU long name or link is cut at its first NUL. A later one of the same kind replaces an
      // earlier one.
      auto text = ReadMeta(*size);
      if (!text) return base::Fail(text.error());
      (type == kTypeGnuLongName ? long_name : long_link) = text->substr(0, text->find('\0'));
      continue;
    }

    TarEntry e;
    std::string magic(b + 257, 6);
    // "ustar\0" marks a POSIX header and "ustar " an old GNU header. Only the POSIX form has a
    // name prefix.
    bool ustar = magic == std::string("ustar\0", 6);
    bool gnu = magic == "ustar ";
    e.name = Field(b, 0, 100);
    if (ustar) {
      bool star = std::memcmp(b + 508, "tar\0", 4) == 0;  // a shorter prefix, then times
      std::string prefix = Field(b, 345, star ? 131 : 155);
      // The prefix is joined to the name with a "/".
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    e.linkname = Field(b, 157, 100);
    if (ustar || gnu) {
      e.uname = Field(b, 265, 32);
      e.gname = Field(b, 297, 32);
    }
    auto mode = Number(b, 100, 8), uid = Number(b, 108, 8), gid = Number(b, 116, 8), mtime = Number(b, 136, 12);
    std::optional<int64_t> major = 0, minor = 0;
    // Without either magic, device numbers stay 0 and uname and gname stay empty.
    if (ustar || gnu) major = Number(b, 329, 8), minor = Number(b, 337, 8);
    if (!mode || !uid || !gid || !mtime || !major || !minor) return base::Fail(Invalid("invalid number in header"));
    e.mode = *mode;
    e.uid = *uid;
    e.gid = *gid;
    e.mtime = *mtime;
    e.devmajor = *major;
    e.devminor = *minor;
    e.size = *size;
    // GNU long names override the header's names, and PAX records override both.
    if (long_name) e.name = *long_name;
    if (long_link) e.linkname = *long_link;
    if (pending.path) e.name = *pending.path;
    if (pending.linkpath) e.linkname = *pending.linkpath;
    if (pending.uname) e.uname = *pending.uname;
    if (pending.gname) e.gname = *pending.gname;
    if (pending.uid) e.uid = *pending.uid;
    if (pending.gid) e.gid = *pending.gid;
    if (pending.size) e.size = *pending.size;
    if (pending.mtime) std::tie(e.mtime, e.mtime_nsec) = *pending.mtime;
    if (pending.atime) {
      e.has_atime = true;
      std::tie(e.atime, e.atime_nsec) = *pending.atime;
    }
    // A NUL typeflag is an old-style regular file, or a directory when the final name ends in "/".
    e.typeflag = type != 0 ? type : static_cast<char>(e.name.ends_with("/") ? kTypeDir : kTypeReg);
    // Header-only types never expose content, so Next skips nothing for them. Read also returns 0
    // for them at once.
    if (HeaderOnly(e.typeflag)) e.size = 0;
    int64_t padding = (kBlock - e.size % kBlock) % kBlock;
    // Content and padding must fit what the archive can hold at all, so that
    // passing over them can neither overflow nor land inside the content.
    if (e.size > kMaxInt - padding || offset_ > kMaxInt - e.size - padding) {
      return base::Fail(Invalid("entry " + base::Quote(e.name) + " declares " + std::to_string(e.size) +
                                " bytes, more than an archive can hold"));
    }
    // These tell the next Next how much to skip, and Read how much it may return.
    remaining_ = e.size;
    padding_ = padding;
    return std::optional<TarEntry>(std::move(e));
  }
}

base::Result<size_t> TarReader::Read(char* buf, size_t size) {
  if (failed_) return base::Fail(*failed_);
  // Clamps the request to what the entry has left. Once remaining_ is 0, every call returns 0
  // without touching the input.
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), remaining_));
  if (size == 0) return size_t{0};
  auto n = in_.Read(buf, size);
  // The input ending inside an entry's content is a truncation, and it sticks like any other
  // error.
  if (n && *n == 0) n = base::Fail(Truncated());
  if (!n) {
    failed_ = n.error();
    return n;
  }
  remaining_ -= static_cast<int64_t>(*n);
  offset_ += static_cast<int64_t>(*n);
  return *n;
}

// Meant to be called right after Next returned `entry`. If some content was already read, the
// reader runs out early and the call reports a truncation. An entry of size 0 yields an empty
// string.
base::Result<std::string> ReadEntryContent(TarReader& tar, const TarEntry& entry, int64_t limit) {
  if (entry.size > limit) {
    return base::Fail("entry " + entry.name + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string out(static_cast<size_t>(entry.size), '\0');
  for (size_t done = 0; done < out.size();) {
    auto n = tar.Read(out.data() + done, out.size() - done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(Truncated());
    done += *n;
  }
  return out;
}

}  // namespace archive
