/*
 * Checks reportBundleIntegrity against gzip-compressed tar bundles that are built in memory and
 * written to a per-process temporary directory. Each table case writes one bundle and compares
 * three things: the exit code, the single progress line on the output stream, and the exact
 * warning text on the error stream. The codes are 0 for a complete or empty archive, 1 when
 * entries ending in .errors.txt are present, and 2 when the bundle cannot be read to its end. Tar
 * and Gzip build the archives, and the fixture's Write replaces the same bundle.tgz for every
 * case, so the cases run one after another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "vusk/operations/support/collector.h"

namespace {

namespace fs = std::filesystem;
using vusk::support::reportBundleIntegrity;

// A tar of the named entries (directories end in "/"), as bytes.
std::string Tar(const std::vector<std::string>& names) {
  std::string out;
  archive::StringWriter sink(out);
  archive::TarWriter tw(sink);
  for (const auto& n : names) {
    archive::TarHeader h;
    h.name = n;
    // Names ending in a slash become directory entries with an empty body. Every other name gets a
    // small text body, and the header size is set from that body, so the writer receives exactly
    // as many bytes as the header declares.
    const bool dir = n.ends_with("/");
    h.typeflag = dir ? archive::kTypeDir : archive::kTypeReg;
    h.mode = 0644;
    std::string body = dir ? "" : "content of " + n + "\n";
    h.size = static_cast<int64_t>(body.size());
    EXPECT_TRUE(tw.WriteHeader(h).has_value());
    EXPECT_TRUE(tw.Write(body).has_value());
  }
  // Close ends the archive. The "a tar of no end" case keeps only the first 1024 bytes of such an
  // archive, so the tar reader finds no proper ending.
  EXPECT_TRUE(tw.Close().has_value());
  return out;
}

std::string Gzip(const std::string& data) { return archive::GzipCompress(data).value(); }

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two test processes from sharing one directory, and TearDown removes the
    // directory with everything in it.
    dir_ = fs::temp_directory_path() / ("integrity-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& bytes) {
    std::string p = (dir_ / "bundle.tgz").string();
    // trunc replaces the previous case's bundle, because every case writes to the same path.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(IntegrityTest, ReportsCompletePartialAndUnreadableBundles) {
  const std::string long_name = std::string(120, 'd') + "/deep.errors.txt";  // needs a PAX or GNU long name
  // Only names ending in .errors.txt are expected in the report, listed in archive order.
  // errors.txt.bak, the directories and the repeated cluster/ entry are left out, and the long
  // name must come back whole.
  const std::string partial = Tar({"cluster/", "cluster/pods.yaml", "a.errors.txt", "cluster/", "logs/x.log",
                                   "logs/pod.errors.txt", "errors.txt.bak", long_name});
  const std::string good = Gzip(Tar({"cluster/", "cluster/pods.yaml"}));
  const std::string warn = "\u26a0\ufe0f Warning: Failed to verify support bundle integrity: ";
  struct Case {
    const char* name;
    std::string bytes;  // none written: the file is missing
    int code;
    std::string err;  // "%s" stands for the bundle's path
  } cases[] = {
      {"complete", good, 0, ""},
      {"empty archive", Gzip(""), 0, ""},
      {"partial", Gzip(partial), 1,
       "\u26a0\ufe0f Note: Some diagnostic data may be missing.\n"
       "  See the following files inside the bundle for details:\n"
       "    - a.errors.txt\n    - logs/pod.errors.txt\n    - " +
           long_name + "\n"},
      // The collector may write its bundle as several gzip members.
      {"two members", Gzip(partial.substr(0, 1024)) + Gzip(partial.substr(1024)), 1,
       "\u26a0\ufe0f Note: Some diagnostic data may be missing.\n"
       "  See the following files inside the bundle for details:\n"
       "    - a.errors.txt\n    - logs/pod.errors.txt\n    - " +
           long_name + "\n"},
      {"not gzip", "this is not a gzip stream\n", 2, warn + "reading gzip header from %s: gzip: invalid header\n"},
      {"empty file", "", 2, warn + "reading gzip header from %s: EOF\n"},
      {"short header", "\x1f\x8b\x08", 2, warn + "reading gzip header from %s: unexpected EOF\n"},
      {"truncated", good.substr(0, good.size() / 2), 2, warn + "reading tar entry: unexpected EOF\n"},
      // Cut early, or just short of its trailer: the tar inside may read as
      // complete, the bundle is not.
      {"first 60 bytes", good.substr(0, 60), 2, warn + "reading tar entry: unexpected EOF\n"},
      {"no trailer", good.substr(0, good.size() - 8), 2, warn + "reading tar entry: unexpected EOF\n"},
      {"bad checksum",
       [&] {
         std::string b = good;
         // The gzip trailer is a CRC-32 followed by the uncompressed size. Flipping one bit in the
         // first CRC byte therefore leaves the deflate data decodable but breaks the checksum.
         b[b.size() - 8] ^= 1;
         return b;
       }(),
       2, warn + "reading tar entry: gzip: invalid checksum\n"},
      {"a tar of no end", Gzip(Tar({"a.errors.txt"}).substr(0, 1024)), 2, warn + "reading tar entry: unexpected EOF\n"},
      {"gzip of no tar", Gzip(std::string(2000, 'x')), 2, ""},
  };
  // SCOPED_TRACE names the case in any failure, because all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.bytes);
    std::ostringstream out, err;
    EXPECT_EQ(reportBundleIntegrity(out, err, path), c.code);
    EXPECT_EQ(out.str(), "Verifying support bundle integrity...\n");
    // For the gzip-of-no-tar case, only the prefix of the message is fixed, since the exact text
    // depends on how the tar reader rejects 2000 'x' bytes.
    if (c.err.empty() && c.code == 2) {
      EXPECT_THAT(err.str(), ::testing::StartsWith(warn + "reading tar entry: "));
      continue;
    }
    std::string want = c.err;
    // Only the first %s is replaced with this case's bundle path; a case with no %s is compared as
    // it stands.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(err.str(), want);
  }

  // The missing file is checked outside the table because Write always creates a file. The
  // expected message carries the path twice, once from the wrapper and once from the open error.
  std::ostringstream out, err;
  std::string missing = (dir_ / "missing.tgz").string();
  EXPECT_EQ(reportBundleIntegrity(out, err, missing), 2);
  EXPECT_EQ(err.str(),
            warn + "opening support bundle " + missing + ": open " + missing + ": no such file or directory\n");
}

}  // namespace
