// `models pull` run as a user runs it, from a registry that serves what an
// attacker would: every case ends with status 1 and its error, and nothing
// is written outside the target directory or left in the temporary one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "peer.h"
#include "store_helpers.h"
#include "tests/fixtures/process/process.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vusk::operations::models::buildManifestV1;
using vusk::operations::models::kFileLayerMediaType;
using vusk::operations::models::kModelConfigJSON;
using vusk::operations::models::marshalManifest;
using vusk::operations::models::modelConfigDescriptor;

struct Served {
  std::vector<std::pair<oci::Descriptor, std::string>> layers;
  // Applied to the manifest's text: what a crafted manifest changes.
  std::function<std::string(std::string)> edit = [](std::string m) { return m; };
};

struct Case {
  std::string name;
  Served served;
  std::string error;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string kFile = "hello";

Served WithFileLayer(std::function<std::string(std::string)> edit) {
  return {{{ocitest::Blob(kFileLayerMediaType, kFile, "f"), kFile}}, std::move(edit)};
}

// An archive layer whose tar is cut after `size` bytes, gzip-compressed whole
// and announced with the digests of exactly those bytes.
Served TruncatedArchive(size_t size) {
  std::string tar;
  ocitest::TarGz({{ocitest::TarEntry::kDir, "d/", "", 0755}, {ocitest::TarEntry::kFile, "d/x", std::string(2000, 'x')}},
                 &tar);
  tar.resize(size);
  std::string gz = archive::GzipCompress(tar).value();
  return {{{ocitest::ArchiveLayer("d", gz, tar), gz}}};
}

// A file and the links `links` beside it.
Served FileAndLinks(const std::vector<ocitest::TarEntry>& links) {
  std::string tar;
  std::string gz = ocitest::TarGz(links, &tar);
  return {{{ocitest::Blob(kFileLayerMediaType, kFile, "sub/f"), kFile}, {ocitest::ArchiveLayer(".", gz, tar), gz}}};
}

class HostilePullCommand : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "served/manifests", "served/blobs", "tmp", "work/target", "work/outside"}) {
      fs::create_directories(root_.path() + "/" + d);
    }
    std::ofstream(root_.path() + "/work/outside/secret") << "secret";
    setenv("HOME", (root_.path() + "/home").c_str(), 1);
    setenv("DOCKER_CONFIG", (root_.path() + "/home/docker").c_str(), 1);
    vusk::config::ResetConfigFilePathForTesting();
  }

  base::Result<void> Serve(const Served& s) {
    std::vector<oci::Descriptor> descs;
    for (const auto& [d, bytes] : s.layers) {
      descs.push_back(d);
      std::ofstream(root_.path() + "/served/blobs/" + d.digest, std::ios::binary) << bytes;
    }
    std::ofstream(root_.path() + "/served/blobs/" + modelConfigDescriptor().digest) << kModelConfigJSON;
    auto manifest = marshalManifest(buildManifestV1("m", descs));
    if (!manifest) return base::Fail(manifest.error());
    std::ofstream(root_.path() + "/served/manifests/v1", std::ios::binary) << s.edit(*manifest);
    auto port = registry_.Start(
        {"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/hostile_registry.py", root_.path() + "/served"},
        {}, "listening on 127\\.0\\.0\\.1:(\\d+)");
    if (!port) return base::Fail(port.error());
    host_ = "127.0.0.1:" + *port;
    return vusk::config::SetRepoNoTLS(host_, true);
  }

  testpeer::TempDir root_;
  testpeer::Process registry_;
  std::string host_;
};

TEST_P(HostilePullCommand, EndsInAnErrorAndWritesNothingOutside) {
  const Case& c = GetParam();
  ASSERT_TRUE(Serve(c.served));
  const std::string work = root_.path() + "/work";
  auto before = ocitest::Snapshot(work + "/outside");

  e2e::ProcessOptions options;
  options.env = {{"TMPDIR", root_.path() + "/tmp"}};
  options.cwd = work;
  auto r = e2e::RunProcess(
      VUSK_PROGRAM, {"models", "pull", "-s", host_ + "/proj", "-m", "m", "-t", "v1", "-o", work + "/target"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr(c.error));

  EXPECT_EQ(ocitest::Snapshot(work + "/outside"), before);
  for (const auto& [path, what] : ocitest::Snapshot(work)) {
    EXPECT_TRUE(path == "outside" || path == "target" || path.starts_with("outside/") || path.starts_with("target/"))
        << path;
    // A link left behind leads nowhere but into the target.
    if (what.starts_with("l ")) {
      EXPECT_TRUE(fs::weakly_canonical(work + "/" + path).string().starts_with(work + "/target")) << path;
    }
  }
  for (const auto& [path, what] : ocitest::Snapshot(work + "/target")) {
    EXPECT_FALSE(fs::path(path).filename().string().starts_with(".vusk-")) << "left behind: " << path;
  }
  EXPECT_TRUE(fs::is_empty(root_.path() + "/tmp")) << "a temporary file stays behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePullCommand,
    ::testing::Values(
        // Far under the 4 MiB cap, and deep enough to exhaust any stack walked
        // by recursion.
        Case{"deep_annotation", WithFileLayer([](std::string m) {
               return Replace(m, "\"annotations\":{\"com.",
                              "\"annotations\":{\"deep\":" + std::string(50000, '[') + std::string(50000, ']') +
                                  ",\"com.");
             }),
             "Error: unmarshalling manifest: exceeds maximum nesting depth of 1000"},
        Case{"fractional_size", WithFileLayer([](std::string m) { return Replace(m, "\"size\":5,", "\"size\":1.9,"); }),
             "Error: unmarshalling manifest: invalid descriptor size: 1.9 is not an integer from 0 to "
             "9223372036854775807"},
        Case{"size_beyond_int64",
             WithFileLayer([](std::string m) { return Replace(m, "\"size\":5,", "\"size\":18446744073709551615,"); }),
             "invalid descriptor size: 18446744073709551615 is not an integer"},
        Case{"size_as_exponent",
             WithFileLayer([](std::string m) { return Replace(m, "\"size\":5,", "\"size\":2e52,"); }),
             "invalid descriptor size: 2e+52 is not an integer"},
        Case{"media_type_with_a_second_line", WithFileLayer([](std::string m) {
               return Replace(m, "\"mediaType\":\"application/octet-stream\"",
                              "\"mediaType\":\"application/octet-stream\\r\\nX-Injected: 1\"");
             }),
             "Error: unmarshalling manifest: invalid descriptor: mediaType "
             "\"application/octet-stream\\r\\nX-Injected: 1\" is not a media type"},
        Case{"archive_cut_after_a_header", TruncatedArchive(512), "d: reading archive: unexpected EOF"},
        Case{"archive_cut_in_a_header", TruncatedArchive(700), "d: reading archive: unexpected EOF"},
        Case{"archive_cut_in_content", TruncatedArchive(1100), "d: reading archive: unexpected EOF"},
        Case{"archive_without_its_end", TruncatedArchive(3072), "d: reading archive: unexpected EOF"},
        // ".." after a link climbs from wherever the link points.
        Case{"link_climbs_back_through_a_link",
             FileAndLinks({{ocitest::TarEntry::kSymlink, "sub/up", ".."},
                           {ocitest::TarEntry::kSymlink, "l", "sub/up/../outside/secret"}}),
             "Error: pulling: unpacking .: no symbolic link allowed between "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
