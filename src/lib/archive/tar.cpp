/*
 * Writes a tar stream in ustar format, adding a PAX extended header before any entry whose values
 * do not fit the ustar fields. Calls go WriteHeader, then Write until exactly the header's size
 * has been given, then the next WriteHeader or Close. FinishEntry, run by both, checks that count
 * and pads the data to a whole block. remaining_ and padding_ carry that state between calls.
 * closed_ stops all writes after Close, which ends the archive with two zero blocks.
 */
#include "lib/archive/tar.h"

#include <algorithm>
#include <map>

namespace archive {
namespace {

constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;
constexpr size_t kUserNameSize = 32;

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// Whether `v` fits a zero-padded octal field of `width` bytes with its NUL.
bool FitsOctal(int64_t v, size_t width) {
  // A field of width w holds w-1 octal digits, so the limit is 8^(w-1): 2097152 for the 8-byte
  // fields and 2^33, that is 8 GiB, for the 12-byte ones. Negative values never fit.
  if (v < 0) return false;
  int64_t limit = int64_t{1} << (3 * (width - 1));
  return v < limit;
}

void PutOctal(char* field, size_t width, int64_t v) {
  // width-1 digits, most significant first, then NUL.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[width - 1] = '\0';
}

void PutString(char* field, size_t width, std::string_view s) {
  // Copies at most `width` bytes and adds no NUL. The block is zero-filled, so a shorter string
  // ends in NUL and a full field has none.
  std::copy_n(s.data(), std::min(width, s.size()), field);
}

// Splits a long ASCII name at a "/" into a prefix of at most 155 bytes and a
// name of at most 100; none when no such split exists.
bool SplitUstarPath(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (name.size() <= kNameSize || !IsAscii(name)) return false;
  size_t len = name.size();
  // The split slash can sit at most at byte 155, so only the first 156 bytes are searched. For
  // example, a 111-byte name with its last slash at byte 60 splits into a 60-byte prefix and a
  // 50-byte name.
  if (len > kPrefixSize + 1) {
    len = kPrefixSize + 1;
  } else if (name[len - 1] == '/') {
    --len;  // a directory's trailing "/" is no place to split
  }
  size_t i = name.substr(0, len).rfind('/');
  // A slash at 0 is refused because that split would give an empty prefix.
  if (i == std::string_view::npos || i == 0) return false;
  size_t rest_len = name.size() - i - 1;
  if (rest_len == 0 || rest_len > kNameSize || i > kPrefixSize) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

// ASCII stand-in written in a ustar field when the real value travels in a
// PAX record.
std::string AsciiFallback(std::string_view s, size_t width) {
  std::string out;
  for (char c : s) {
    // Drops non-ASCII bytes and NULs rather than replacing them, then cuts the result to the
    // field's width.
    if (static_cast<unsigned char>(c) < 0x80 && c != 0) out += c;
  }
  if (out.size() > width) out.resize(width);
  return out;
}

std::string FormatBlock(const TarHeader& h, std::string_view name, std::string_view prefix, std::string_view linkname,
                        std::string_view uname, std::string_view gname, int64_t uid, int64_t gid, int64_t size,
                        int64_t mtime) {
  // The field offsets follow the ustar layout; unused fields stay zero.
  std::string b(kBlockSize, '\0');
  char* p = b.data();
  PutString(p + 0, kNameSize, name);
  PutOctal(p + 100, 8, h.mode);
  PutOctal(p + 108, 8, uid);
  PutOctal(p + 116, 8, gid);
  PutOctal(p + 124, 12, size);
  PutOctal(p + 136, 12, mtime);
  p[156] = h.typeflag;
  PutString(p + 157, kNameSize, linkname);
  PutString(p + 257, 6, std::string_view("ustar\0", 6));
  PutString(p + 263, 2, "00");
  PutString(p + 265, kUserNameSize, uname);
  PutString(p + 297, kUserNameSize, gname);
  PutOctal(p + 329, 8, h.devmajor);
  PutOctal(p + 337, 8, h.devminor);
  PutString(p + 345, kPrefixSize, prefix);
  // The checksum counts its own field as eight blanks.
  std::fill_n(p + 148, 8, ' ');
  int64_t sum = 0;
  for (unsigned char c : b) sum += c;
  // The checksum field ends as six digits, a NUL and a blank.
  PutOctal(p + 148, 7, sum);  // six digits and NUL
  p[155] = ' ';
  return b;
}

// "<len> <key>=<value>\n", where len counts the whole record, itself included.
std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits, so a first guess can be one digit short. For example, key
  // "path" with a 10-byte value gives base 17 and total 19, which holds. Base 98 gives 100, but
  // its three digits make the record 101 bytes, so 101 is kept.
  size_t base = key.size() + value.size() + 3;  // blank, "=", line end
  size_t total = base + std::to_string(base).size();
  if (std::to_string(total).size() + base != total) total = base + std::to_string(total).size();
  return std::to_string(total) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Name of the extended header entry: the entry's directory, "PaxHeaders.0"
// and its base name, kept ASCII and within the name field.
std::string PaxEntryName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // With trailing slashes stripped, "dir/sub/" gives "dir/PaxHeaders.0/sub".
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(name.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return AsciiFallback(dir + "PaxHeaders.0/" + base, kNameSize);
}

}  // namespace

base::Result<void> TarWriter::WriteBlock(std::string_view block) { return out_.Write(block); }

base::Result<void> TarWriter::FinishEntry() {
  // Fewer data bytes than the header promised fail the next header or Close, since the next header
  // would otherwise land inside this entry's data.
  if (remaining_ > 0) {
    return base::Fail("archive/tar: missed writing " + std::to_string(remaining_) + " bytes");
  }
  if (padding_ > 0) {
    static const std::string kZeros(kBlockSize, '\0');
    auto r = out_.Write(std::string_view(kZeros).substr(0, static_cast<size_t>(padding_)));
    padding_ = 0;
    if (!r) return r;
  }
  return {};
}

base::Result<void> TarWriter::WriteHeader(const TarHeader& h) {
  if (closed_) return base::Fail("archive/tar: write after close");
  if (auto r = FinishEntry(); !r) return r;
  // Mode and device numbers get no PAX key here, so values past 7 octal digits fail instead.
  if (!FitsOctal(h.mode, 8) || !FitsOctal(h.devmajor, 8) || !FitsOctal(h.devminor, 8)) {
    return base::Fail("archive/tar: header field too large for " + h.name);
  }
  if (h.size < 0) return base::Fail("archive/tar: negative size for " + h.name);

  // The ordered map fixes the order of the records, so the same header always gives the same
  // bytes.
  std::map<std::string, std::string> pax;  // keys ascending, as written
  std::string_view prefix;
  std::string name_field, link_field;
  if (h.name.size() <= kNameSize && IsAscii(h.name)) {
    name_field = h.name;
  } else if (std::string_view pre, rest; SplitUstarPath(h.name, pre, rest)) {
    prefix = pre;
    name_field = rest;
  } else {
    pax["path"] = h.name;
    name_field = AsciiFallback(h.name, kNameSize);
  }
  if (h.linkname.size() <= kNameSize && IsAscii(h.linkname)) {
    link_field = h.linkname;
  } else {
    pax["linkpath"] = h.linkname;
    link_field = AsciiFallback(h.linkname, kNameSize);
  }
  auto text_field = [&](const std::string& v, const char* key) {
    if (v.size() <= kUserNameSize && IsAscii(v)) return v;
    pax[key] = v;
    return AsciiFallback(v, kUserNameSize);
  };
  std::string uname = text_field(h.uname, "uname");
  std::string gname = text_field(h.gname, "gname");
  // A value that does not fit, negative ones included, goes into a decimal PAX record and its
  // field holds 0. For example, uid 3000000 exceeds 2097151, and a 10 GiB size exceeds 8 GiB.
  auto number_field = [&](int64_t v, size_t width, const char* key) -> int64_t {
    if (FitsOctal(v, width)) return v;
    pax[key] = std::to_string(v);
    return 0;
  };
  int64_t uid = number_field(h.uid, 8, "uid");
  int64_t gid = number_field(h.gid, 8, "gid");
  int64_t size = number_field(h.size, 12, "size");
  int64_t mtime = number_field(h.mtime, 12, "mtime");

  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    TarHeader x;
    x.typeflag = kTypeXHeader;
    // The extended header takes the entry's mtime when it fits, and 0 otherwise. Its size is the
    // length of the records before they are padded to whole blocks.
    x.mtime = FitsOctal(h.mtime, 12) ? h.mtime : 0;
    std::string xname = PaxEntryName(h.name);
    auto block = FormatBlock(x, xname, "", "", "", "", 0, 0, static_cast<int64_t>(records.size()), x.mtime);
    if (auto r = WriteBlock(block); !r) return r;
    records.resize((records.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
    if (auto r = out_.Write(records); !r) return r;
  }
  auto block = FormatBlock(h, name_field, prefix, link_field, uname, gname, uid, gid, size, mtime);
  if (auto r = WriteBlock(block); !r) return r;
  remaining_ = h.size;
  // With 512-byte blocks, a size of 1000 leaves 24 bytes of padding and a size of 1024 leaves
  // none.
  padding_ = static_cast<int64_t>((kBlockSize - static_cast<size_t>(h.size % kBlockSize)) % kBlockSize);
  return {};
}

base::Result<void> TarWriter::Write(std::string_view data) {
  if (closed_) return base::Fail("archive/tar: write after close");
  // A write longer than what the header's size still allows fails whole and writes nothing.
  if (static_cast<int64_t>(data.size()) > remaining_) return base::Fail("archive/tar: write too long");
  remaining_ -= static_cast<int64_t>(data.size());
  return out_.Write(data);
}

base::Result<void> TarWriter::Close() {
  if (closed_) return {};
  if (auto r = FinishEntry(); !r) return r;
  closed_ = true;
  // Close only writes the two zero blocks to the underlying writer; it does not close that writer.
  static const std::string kEnd(2 * kBlockSize, '\0');
  return out_.Write(kEnd);
}

}  // namespace archive
