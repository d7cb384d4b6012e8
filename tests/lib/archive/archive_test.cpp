/*
 * Tests the tar writer and the gzip compressor, each writing into an in-memory string. The tests
 * check the exact bytes of a ustar header, when PAX extended headers appear, the error for short
 * content, and how gzip output is stable from one run to the next. The archives are also read back
 * by the system Python's tarfile, gzip and hashlib modules through popen, and that printed output
 * is compared as a whole.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <unistd.h>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "tests/fixtures/shell.h"

namespace archive {
namespace {

// The mtime used throughout; it appears in the header as the octal 07033241600.
constexpr int64_t kY2K = 946684800;

// Per process and test case: ctest runs the cases of this binary in parallel.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/archive-test-" + std::to_string(getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs the system Python on a script with one file argument; its output.
std::string RunPython(const std::string& script, const std::string& file) {
  std::string script_path = TempPath("script.py");
  WriteFile(script_path, script);
  // Both paths are shell-quoted; 2>&1 folds any Python traceback into the output, so a failure
  // shows in the comparison.
  std::string cmd = "/usr/bin/python3 " + testshell::Quote(script_path) + " " + testshell::Quote(file) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::remove(script_path.c_str());
  return out;
}

std::string Field(const std::string& block, size_t off, size_t len) { return block.substr(off, len); }

TEST(TarWriterTest, UstarHeaderBytes) {
  std::string out;
  StringWriter sink(out);
  TarWriter tw(sink);
  ASSERT_TRUE(tw.WriteHeader({.name = "e/", .typeflag = kTypeDir, .mode = 0755, .mtime = kY2K}));
  ASSERT_TRUE(tw.Close());
  // 1536 is one 512-byte header block plus the two zero blocks that Close writes to end the
  // archive.
  ASSERT_EQ(out.size(), 1536u);
  EXPECT_EQ(out.substr(512), std::string(1024, '\0'));
  std::string b = out.substr(0, 512);
  EXPECT_EQ(Field(b, 0, 3), std::string("e/\0", 3));
  // Numeric fields are zero-padded octal ending in NUL: mode 0755 gives "0000755\0", and uid, gid
  // and size are all zero.
  EXPECT_EQ(Field(b, 100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(Field(b, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(b, 116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(b, 124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(Field(b, 136, 12), std::string("07033241600\0", 12));
  EXPECT_EQ(b[156], '5');
  EXPECT_EQ(Field(b, 157, 100), std::string(100, '\0'));
  EXPECT_EQ(Field(b, 257, 8), std::string("ustar\0"
                                          "00",
                                          8));
  EXPECT_EQ(Field(b, 265, 64), std::string(64, '\0'));
  // Device major and minor, at 329 and 337, are both zero.
  EXPECT_EQ(Field(b, 329, 16), std::string("0000000\0"
                                           "0000000\0",
                                           16));
  EXPECT_EQ(Field(b, 345, 167), std::string(167, '\0'));
  // Six octal digits, NUL, blank; the sum counts the field as blanks.
  int64_t sum = 0;
  // The checksum sums every byte of the block, counting its own eight bytes (148 to 155) as
  // spaces.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  char want[32];
  std::snprintf(want, sizeof want, "%06llo", static_cast<long long>(sum));
  EXPECT_EQ(Field(b, 148, 8), std::string(want) + std::string("\0 ", 2));
}

TEST(TarWriterTest, PaxOnlyWhereUstarCannotHoldTheEntry) {
  // The name field holds 100 bytes, so the writer splits at the slash: the 60 'd' go to the prefix
  // at 345 and the 60 'f' to the name.
  std::string splittable = std::string(60, 'd') + "/" + std::string(60, 'f');  // 121 bytes, fits prefix+name
  // It has no slash to split at, so it needs a PAX path record.
  std::string unsplittable = std::string(120, 'n');
  // At 113 bytes it exceeds the 100-byte link field, so it gets a linkpath record.
  std::string long_link = "../" + std::string(110, 't');
  std::string utf8 = "caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b";
  std::string out;
  StringWriter sink(out);
  TarWriter tw(sink);
  ASSERT_TRUE(tw.WriteHeader({.name = "file.txt", .mode = 0644, .size = 5, .mtime = kY2K}));
  ASSERT_TRUE(tw.Write("hel"));
  ASSERT_TRUE(tw.Write("lo"));
  // A write past the declared size of 5 fails.
  EXPECT_FALSE(tw.Write("!"));  // beyond the declared size
  ASSERT_TRUE(tw.WriteHeader({.name = splittable, .typeflag = kTypeSymlink, .mode = 0777, .mtime = kY2K}));
  ASSERT_TRUE(tw.WriteHeader({.name = unsplittable + "/", .typeflag = kTypeDir, .mode = 0700, .mtime = kY2K}));
  ASSERT_TRUE(
      tw.WriteHeader({.name = "l", .linkname = long_link, .typeflag = kTypeSymlink, .mode = 0777, .mtime = kY2K}));
  ASSERT_TRUE(tw.WriteHeader({.name = utf8, .linkname = utf8, .typeflag = kTypeSymlink, .mode = 0777, .mtime = kY2K}));
  ASSERT_TRUE(tw.Close());
  EXPECT_EQ(out.size() % 512, 0u);

  // Splittable long names use the prefix field, not PAX.
  std::string second = out.substr(1024, 512);
  EXPECT_EQ(Field(second, 0, 61), std::string(60, 'f') + '\0');
  EXPECT_EQ(Field(second, 345, 61), std::string(60, 'd') + '\0');
  // An unsplittable name is preceded by an extended header with its path.
  std::string xhdr = out.substr(1536, 512);
  EXPECT_EQ(xhdr[156], 'x');
  // The length counts the record itself: "131 path=" (9) + 120 + "/" + "\n" = 131.
  std::string record = "131 path=" + unsplittable + "/\n";
  EXPECT_EQ(out.substr(2048, record.size()), record);

  std::string path = TempPath("pax.tar");
  WriteFile(path, out);
  std::string got = RunPython(R"(
import sys, tarfile
with tarfile.open(sys.argv[1], format=tarfile.PAX_FORMAT) as t:
    for m in t.getmembers():
        data = t.extractfile(m).read().decode() if m.isreg() else ''
        print(repr((m.name, m.type.decode(), oct(m.mode), m.mtime, m.linkname, m.size, data, sorted(m.pax_headers))))
)",
                              path);
  // In the expected output, tarfile reports the directory without its trailing slash, and the
  // short UTF-8 entry still carries both path and linkpath records.
  std::string want =
      "('file.txt', '0', '0o644', 946684800, '', 5, 'hello', [])\n"
      "('" +
      splittable +
      "', '2', '0o777', 946684800, '', 0, '', [])\n"
      "('" +
      unsplittable +
      "', '5', '0o700', 946684800, '', 0, '', ['path'])\n"
      "('l', '2', '0o777', 946684800, '" +
      long_link +
      "', 0, '', ['linkpath'])\n"
      "('caf\u00e9/\u6a21\u578b', '2', '0o777', 946684800, 'caf\u00e9/\u6a21\u578b', 0, '', ['linkpath', 'path'])\n";
  EXPECT_EQ(got, want);
  std::remove(path.c_str());
}

TEST(TarWriterTest, ShortContentIsAnError) {
  std::string out;
  StringWriter sink(out);
  TarWriter tw(sink);
  ASSERT_TRUE(tw.WriteHeader({.name = "f", .size = 3}));
  ASSERT_TRUE(tw.Write("ab"));
  auto r = tw.Close();
  ASSERT_FALSE(r);
  // 3 bytes declared, 2 written: 1 missed.
  EXPECT_EQ(r.error().Message(), "archive/tar: missed writing 1 bytes");
}

TEST(GzipWriterTest, FixedHeaderAndRoundTrip) {
  // Large and partly incompressible, so that the compressor emits many chunks.
  std::mt19937 rng(7);
  std::string data;
  // Every third byte is random; the others cycle through 'a' to 'g'.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i % 3 == 0 ? rng() : 'a' + i % 7);
  auto gz = GzipCompress(data);
  ASSERT_TRUE(gz);
  // The first ten bytes are fixed, so compressing the same data twice yields identical output, as
  // checked next.
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
  auto again = GzipCompress(data);
  EXPECT_EQ(*gz, *again);

  std::string path = TempPath("data.gz");
  WriteFile(path, *gz);
  std::string got = RunPython(R"(
import sys, gzip, hashlib
print(hashlib.sha256(gzip.open(sys.argv[1]).read()).hexdigest())
)",
                              path);
  std::string hex_path = TempPath("data.raw");
  WriteFile(hex_path, data);
  // The raw data is hashed by the same Python route, so both strings are formatted the same way.
  std::string want = RunPython(R"(
import sys, hashlib
print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())
)",
                               hex_path);
  EXPECT_EQ(got, want);
  // 64 hex digits plus the newline from print.
  EXPECT_EQ(got.size(), 65u);
  std::remove(path.c_str());
  std::remove(hex_path.c_str());
}

}  // namespace
}  // namespace archive
