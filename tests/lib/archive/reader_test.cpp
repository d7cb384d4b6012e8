// The tar and gzip readers: archives of the real tools read back, and every
// kind of damage and lie an archive from outside can hold is an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "tests/fixtures/shell.h"

namespace archive {
namespace {

using ::testing::HasSubstr;
using testshell::Quote;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "/reader-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer that data() gives, and
    // the result is the unique directory it created under the test's temporary directory.
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all takes the whole tree with it, so whatever a test wrote under the directory goes
  // when the object leaves scope.
  ~TempDir() { fs::remove_all(path_); }
  // Joins with a slash so that `d / "src/dir"` reads like a path; the argument may itself hold
  // slashes.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  // Binary mode hands archive bytes back unchanged; the whole stream buffer is copied into the
  // string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the command through the shell; the raw status is returned, and callers compare it with 0
// for success.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// What a reader makes of an archive: one line per entry (type, name, link
// target, content up to 4 KiB), then the error if there is one.
std::string Listing(Reader& in) {
  // Next yields one of three outcomes: an error, an empty value at a proper end of archive, or an
  // entry.
  TarReader tar(in);
  std::string out;
  for (;;) {
    auto e = tar.Next();
    // The error is appended after the entries already listed, so a listing shows how far the
    // reader got before it failed.
    if (!e) return out + "error: " + e.error().Message();
    if (!*e) return out;
    const TarEntry& entry = **e;
    // The type flag is the first column, as in the expected strings: '0' a file, '1' a hard link,
    // '2' a symlink, '5' a directory.
    out += std::string(1, entry.typeflag) + " " + entry.name;
    if (!entry.linkname.empty()) out += " -> " + entry.linkname;
    out += " ";
    // Content of larger entries is never read here, so the reader's next Next must skip it on its
    // own; the "size larger than the input" case relies on this.
    if (entry.size <= 4096) {
      auto content = ReadEntryContent(tar, entry, 4096);
      // A content error starts a new line after the half-written entry line, giving "0 f \nerror:
      // unexpected EOF" when the input ends inside the content.
      if (!content) return out + "\nerror: " + content.error().Message();
      out += *content;
    }
    out += "\n";
  }
}

std::string ListTar(const std::string& bytes) {
  StringReader in(bytes);
  return Listing(in);
}

std::string ListTarGz(const std::string& bytes) {
  StringReader in(bytes);
  GzipReader gz(in);
  std::string out = Listing(gz);
  // Only a clean tar listing goes on: the tar reader can stop at the end blocks before the gzip
  // stream is done, and Drain reads the rest so that a damaged trailer or later member still shows
  // up as an error.
  if (out.find("error: ") == std::string::npos) {
    if (auto ok = Drain(gz); !ok) out += "error: " + ok.error().Message();
  }
  return out;
}

// Header i gets contents[i] when there is one; headers past the end of `contents` are written with
// no content, as the symlink in the fuzz archive is.
std::string Tar(const std::vector<TarHeader>& headers, const std::vector<std::string>& contents) {
  std::string out;
  StringWriter sink(out);
  TarWriter tw(sink);
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_TRUE(tw.WriteHeader(headers[i]));
    if (i < contents.size()) {
      EXPECT_TRUE(tw.Write(contents[i]));
    }
  }
  EXPECT_TRUE(tw.Close());
  return out;
}

// The header block the writer makes for `h`, to patch.
std::string Block(const TarHeader& h) {
  // The writer is never closed: only its first 512 bytes, one header block, are kept for the tests
  // to patch.
  std::string out;
  StringWriter sink(out);
  TarWriter tw(sink);
  EXPECT_TRUE(tw.WriteHeader(h));
  return out.substr(0, 512);
}

void Rechecksum(std::string& block) {
  // The checksum field, 8 bytes at offset 148, counts as spaces while the block is summed.
  std::fill_n(block.begin() + 148, 8, ' ');
  int64_t sum = 0;
  // Bytes are summed unsigned, so a base-256 marker such as 0x80 adds 128 and not a negative
  // value.
  for (unsigned char c : block) sum += c;
  char digits[32];
  // Six octal digits always fit: the largest sum, 512 bytes of 255, is 130560, octal 377000.
  std::snprintf(digits, sizeof digits, "%06llo", static_cast<long long>(sum));
  std::copy_n(digits, 6, block.begin() + 148);
  // The six digits are followed by a NUL and a space, filling the 8-byte field.
  block[154] = '\0';
  block[155] = ' ';
}

// A size field in base-256.
void SetSize256(std::string& block, uint64_t size) {
  // The size field is the 12 bytes at offset 124; a high bit in its first byte marks a base-256
  // number.
  block[124] = static_cast<char>(0x80);
  // Big-endian into bytes 125 to 135, lowest byte at 135; for 1 << 40 only byte 130 is set, to 1.
  for (int i = 11; i >= 1; --i, size >>= 8) block[124 + i] = static_cast<char>(size & 0xff);
  // Any change to a header needs a new checksum, or the reader would report a bad checksum instead
  // of the fault under test.
  Rechecksum(block);
}

// An extended header entry whose size is the length of the records, its body padded with NULs to
// whole blocks, so 30 bytes of records take one 512-byte block; the header applies to the block
// that follows.
std::string Pax(const std::string& records) {
  std::string b =
      Block({.name = "PaxHeaders/x", .typeflag = kTypeXHeader, .size = static_cast<int64_t>(records.size())});
  std::string body = records;
  body.resize((body.size() + 511) / 512 * 512, '\0');
  return b + body;
}

std::string Record(const std::string& kv) {
  // A PAX record's length counts its own digits, so the digit count is added and checked again for
  // a carry, e.g. a 97-byte kv gives 99, then 101 has three digits, so n is 102 and "102 " plus 97
  // plus the newline is 102 bytes.
  size_t n = kv.size() + 2;
  n += std::to_string(n + std::to_string(n).size()).size();
  return std::to_string(n) + " " + kv + "\n";
}

// Two zero blocks, the end-of-archive marker.
const std::string kEnd(1024, '\0');

TEST(TarReaderTest, ReadsWhatTheRealToolsWrite) {
  TempDir d;
  // At 124 characters with no slash it cannot be split into the ustar prefix and name fields, so
  // the ustar run leaves it out.
  const std::string long_name = std::string(120, 'n') + ".txt";
  fs::create_directories(d / "src/dir");
  std::ofstream(d / "src/dir/a.txt") << "alpha";
  std::ofstream(d / ("src/" + long_name)) << "long";
  fs::create_symlink("dir/a.txt", d / "src/sym");
  // "hard" is listed after dir/a.txt, so tar stores it as a hard link to that earlier name with no
  // content.
  fs::create_hard_link(d / "src/dir/a.txt", d / "src/hard");
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    std::string tar = d / (std::string(format) + ".tar");
    bool ustar = std::string(format) == "ustar";
    std::string names = ustar ? "dir dir/a.txt sym hard" : "dir dir/a.txt sym hard " + long_name;
    // --no-recursion and an explicit name list fix the order of the entries, and -C makes the
    // names relative.
    ASSERT_EQ(Shell("tar --format=" + std::string(format) + " --no-recursion -cf " + Quote(tar) + " -C " +
                    Quote(d.path() + "/src") + " " + names),
              0);
    std::string want = "5 dir/ \n0 dir/a.txt alpha\n2 sym -> dir/a.txt \n1 hard -> dir/a.txt \n";
    if (!ustar) want += "0 " + long_name + " long\n";
    EXPECT_EQ(ListTar(Slurp(tar)), want);
    // Compressed by gzip itself, as two members with a file name in the header.
    std::string gz = d / (std::string(format) + ".tar.gz");
    // The split at byte 700 falls inside the second 512-byte block, so the tar reader must read on
    // across the boundary between the two gzip members; tail -c +701 starts at the byte right
    // after it.
    ASSERT_EQ(Shell("head -c 700 " + Quote(tar) + " | gzip -c > " + Quote(gz) + " && tail -c +701 " + Quote(tar) +
                    " | gzip -c >> " + Quote(gz)),
              0);
    EXPECT_EQ(ListTarGz(Slurp(gz)), want);
  }

  // PAX times with fractions, and numbers beyond the octal fields.
  std::string pax = Pax(Record("mtime=1234567890.5") + Record("atime=-1.25") + Record("uid=99999999999")) +
                    Block({.name = "t", .mode = 0600}) + kEnd;
  StringReader in(pax);
  TarReader tar(in);
  auto e = tar.Next();
  ASSERT_TRUE(e && *e);
  // mtime=1234567890.5 splits into whole seconds and 500000000 nanoseconds.
  EXPECT_EQ((*e)->mtime, 1234567890);
  EXPECT_EQ((*e)->mtime_nsec, 500000000);
  EXPECT_TRUE((*e)->has_atime);
  // A negative time is floored: -1.25 is -2 seconds plus 750000000 nanoseconds, so the nanosecond
  // part stays non-negative.
  EXPECT_EQ((*e)->atime, -2);
  EXPECT_EQ((*e)->atime_nsec, 750000000);
  // 99999999999 is far above what the octal uid field of an ordinary header holds, so only the PAX
  // record can carry it.
  EXPECT_EQ((*e)->uid, 99999999999);
  EXPECT_EQ((*e)->mode, 0600);
}

TEST(TarReaderTest, EndsOnlyAtTheEndOfArchive) {
  // One header block plus "abc" padded to a block: the first 1024 bytes.
  const std::string entry = Tar({{.name = "f", .size = 3}}, {"abc"});
  const std::string one = entry.substr(0, 1024);  // header and content, no end blocks
  struct Case {
    const char* name;
    std::string bytes, want;
  } cases[] = {
      {"empty input", "", ""},
      {"two end blocks", one + kEnd, "0 f abc\n"},
      {"one end block, then the input ends", one + kEnd.substr(512), "0 f abc\n"},
      {"end blocks, then zero padding", one + kEnd + std::string(8192, '\0'), "0 f abc\n"},
      {"no end blocks", one, "0 f abc\nerror: unexpected EOF"},
      {"cut in a header", one + Block({.name = "g"}).substr(0, 300), "0 f abc\nerror: unexpected EOF"},
      {"cut in the content", one.substr(0, 514), "0 f \nerror: unexpected EOF"},
      {"cut in the padding", one.substr(0, 700), "0 f abc\nerror: unexpected EOF"},
      {"data after an end block", one + std::string(512, '\0') + Block({.name = "g"}),
       "0 f abc\nerror: tar: invalid header after the end-of-archive block"},
      {"extended header and no entry", one + Pax(Record("path=x")) + kEnd,
       "0 f abc\nerror: tar: extended header without an entry"},
  };
  // An empty input and an input that ends after one end block are clean ends; an input cut
  // anywhere else, even inside the padding after the content (700 bytes), is an error. A 514-byte
  // input stops after two content bytes and lists "0 f " before the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListTar(c.bytes), c.want);
  }
}

TEST(TarReaderTest, RefusesHeadersThatLie) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // A size near the largest number: the content and its padding would wrap
  // around, and the next header would be read from inside the content, where
  // an entry of the attacker's choice waits.
  std::string huge = Block({.name = "big"});
  // The content would end at 512 + max - 100, beyond the largest int64, so the reader must refuse
  // it and never read on at a wrapped offset.
  SetSize256(huge, static_cast<uint64_t>(max - 100));
  // A well-formed entry right after the lying header; the check at 271 proves it is never listed.
  std::string smuggled = huge + Block({.name = "manifest.json", .size = 0}) + kEnd;
  std::string negative = Block({.name = "neg"});
  SetSize256(negative, 0);
  // 0xff keeps the base-256 marker and sets the sign bit, so the field reads as a negative number.
  negative[124] = static_cast<char>(0xff);
  Rechecksum(negative);
  std::string bad_sum = Block({.name = "f"});
  // The name is changed without a new checksum, so only the checksum is wrong.
  bad_sum[0] = 'g';
  std::string bad_octal = Block({.name = "f"});
  // Offset 100 starts the mode field; '9' is no octal digit, and the checksum is then redone so
  // only the digit is wrong.
  bad_octal[100] = '9';
  Rechecksum(bad_octal);
  // The zero-size entry that the PAX header in most cases below applies to.
  const std::string file = Block({.name = "f", .size = 0});
  struct Case {
    const char* name;
    std::string bytes, error;
  } cases[] = {
      {"size wraps around", smuggled,
       "tar: entry \"big\" declares 9223372036854775707 bytes, more than an archive can hold"},
      {"size fits alone, not at its offset",
       [&] {
         std::string b = Block({.name = "big"});
         // max - 511 fits on its own, but added to the 512-byte header offset it passes the
         // largest int64.
         SetSize256(b, static_cast<uint64_t>(max - 511));
         return b + kEnd;
       }(),
       "more than an archive can hold"},
      {"size larger than the input",
       [&] {
         std::string b = Block({.name = "big"});
         // 1 TiB is a valid number, so the error comes only when skipping the content runs out of
         // input.
         SetSize256(b, uint64_t{1} << 40);
         return b + kEnd;
       }(),
       "unexpected EOF"},
      {"negative size", negative + kEnd, "tar: invalid size in header"},
      {"checksum", bad_sum + kEnd, "tar: invalid header checksum"},
      {"octal digit", bad_octal + kEnd, "tar: invalid number in header"},
      {"PAX size beyond int64", Pax(Record("size=99999999999999999999")) + file + kEnd,
       "tar: invalid size \"99999999999999999999\" in extended header"},
      {"PAX size negative", Pax(Record("size=-1")) + file + kEnd, "tar: invalid size \"-1\" in extended header"},
      {"PAX size with a sign", Pax(Record("size=+5")) + file + kEnd, "invalid size"},
      {"PAX record length", Pax("99 path=x\n") + file + kEnd, "tar: invalid extended header"},
      {"PAX record without line end", Pax("10 path=xy") + file + kEnd, "tar: invalid extended header"},
      {"PAX path with NUL", Pax(Record(std::string("path=a\0b", 8))) + file + kEnd, "tar: invalid extended header"},
      {"PAX time", Pax(Record("mtime=12x")) + file + kEnd, "tar: invalid extended header"},
      {"extended header too large", Block({.name = "x", .typeflag = kTypeXHeader, .size = kMaxTarMetaSize + 1}) + kEnd,
       "tar: extended header of 1048577 bytes; at most 1048576 are read"},
      {"GNU long name too large",
       Block({.name = "x", .typeflag = kTypeGnuLongName, .size = kMaxTarMetaSize + 1}) + kEnd,
       "extended header of 1048577 bytes"},
  };
  // Some cases give only part of the message; each case checks that manifest.json is never listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string listing = ListTar(c.bytes);
    EXPECT_THAT(listing, HasSubstr(c.error));
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("manifest.json")));
  }

  // An error sticks. (The reader only views its bytes: they must outlive it.)
  const std::string sticky = bad_sum + kEnd;
  StringReader in(sticky);
  TarReader tar(in);
  // The first call fails on the checksum.
  EXPECT_FALSE(tar.Next());
  // The second call returns the same error rather than trying the input again.
  auto again = tar.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "tar: invalid header checksum");
}

TEST(TarReaderTest, LinksAndDirectoriesCarryNoContent) {
  // A link that claims content: what follows is still the next header.
  std::string link = Block({.name = "l", .linkname = "t", .typeflag = kTypeSymlink});
  // The '\0' type flag with a trailing slash is listed as a directory, and the same flag without
  // one as a file, as the expected listing shows.
  std::string old_dir = Block({.name = "d/", .typeflag = '\0'});
  std::string old_file = Block({.name = "f", .typeflag = '\0', .size = 0});
  for (std::string* b : {&link}) {
    (*b).replace(124, 12, std::string("00000001000\0", 12));
    Rechecksum(*b);
  }
  EXPECT_EQ(ListTar(link + old_dir + old_file + kEnd), "2 l -> t \n5 d/ \n0 f \n");
}

TEST(GzipReaderTest, TruncationAndDamageAreErrors) {
  // A fixed seed keeps the data, and so every case, the same on each run.
  std::mt19937 rng(3);
  std::string data;
  // Every other byte is random, so the data compresses only partly and the stream stays well over
  // 60 bytes long.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>(i % 2 ? rng() : 'a');
  const std::string gz = GzipCompress(data).value();
  const std::string small = GzipCompress("hello").value();
  std::string bad_crc = small;
  // The gzip trailer is the CRC32 and then the length, 4 bytes each; this flips the first CRC
  // byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = small;
  // This flips the last length byte; both damages give the same checksum message.
  bad_len[bad_len.size() - 1] ^= 1;
  std::string bad_data = gz;
  // The exact error depends on where the damage lands, so only the "gzip: " prefix is checked.
  bad_data[20] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes, want;  // the content read, or the error
  } cases[] = {
      {"empty", "", "error: EOF"},
      {"short header", "\x1f\x8b\x08", "error: unexpected EOF"},
      {"not gzip", "this is not gzip at all", "error: gzip: invalid header"},
      {"cut to 60 bytes", gz.substr(0, 60), "error: unexpected EOF"},
      {"cut in the trailer", small.substr(0, small.size() - 3), "error: unexpected EOF"},
      {"no trailer", small.substr(0, small.size() - 8), "error: unexpected EOF"},
      {"checksum", bad_crc, "error: gzip: invalid checksum"},
      {"length", bad_len, "error: gzip: invalid checksum"},
      {"trailing garbage", small + "garbage", "error: gzip: invalid header"},
      {"two members", small + small, "hellohello"},
      {"an empty member", GzipCompress("").value() + small, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader in(c.bytes);
    GzipReader r(in);
    std::string out;
    char buf[1000];
    // Reads in 1000-byte chunks until a zero-length read; an error replaces what was read, so each
    // case expects either the whole content or an error.
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) {
        out = "error: " + n.error().Message();
        break;
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(out, c.want);
  }
  StringReader in(bad_data);
  GzipReader r(in);
  auto failed = Drain(r);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("gzip: "));
  // A second Drain returns the first error again.
  EXPECT_EQ(Drain(r).error().Message(), failed.error().Message());  // it sticks
}

// Random damage to a small archive: every outcome is entries or an error
// with a message, never a crash or a hang. Runs in well under a second.
TEST(ArchiveReaderFuzz, DamagedArchivesEndInEntriesOrAnError) {
  // The file's 132-character name and the symlink's 120-character target are longer than the
  // 100-byte name and link fields, so the damage also reaches how those long values are stored.
  const std::string tar = Tar({{.name = "a/", .typeflag = kTypeDir, .mode = 0755},
                               {.name = std::string(130, 'p') + "/f", .mode = 0644, .size = 700},
                               {.name = "l", .linkname = std::string(120, 'q'), .typeflag = kTypeSymlink}},
                              {"", std::string(700, 'x')});
  const std::string gz = GzipCompress(tar).value();
  // A fixed seed makes each round reproducible; the round number is printed on a failure.
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    bool compressed = round % 2 == 0;
    std::string b = compressed ? gz : tar;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<char>(rng()); break;
        // A high bit lands on base-256 markers in numeric fields and on non-ASCII bytes.
        case 1: b[at] = static_cast<char>(0x80 | rng()); break;
        case 2: b.resize(at); break;
        // Inserts 1 to 16 copies of one byte, shifting everything after it off its block boundary.
        default: b.insert(at, std::string(1 + rng() % 16, static_cast<char>(rng())));
      }
      // After a resize to 0, rng() % b.size() would divide by zero, so the edits stop.
      if (b.empty()) break;
    }
    std::string listing = compressed ? ListTarGz(b) : ListTar(b);
    auto err = listing.find("error: ");
    if (err != std::string::npos) {
      // The text after "error: " is 7 characters, so this requires the error to carry a message.
      EXPECT_GT(listing.size(), err + 7) << round;
    }
  }
}

}  // namespace
}  // namespace archive
