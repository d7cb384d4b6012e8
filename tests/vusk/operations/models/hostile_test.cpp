// Pulls from a registry that serves what an attacker would: every case is
// refused and nothing is written outside the target directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/crypto/sha256.h"
#include "peer.h"
#include "store_helpers.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/oci_client.h"

namespace vusk::operations::models {
namespace {

using ocitest::TarEntry;
using ::testing::HasSubstr;

struct Layer {
  oci::Descriptor desc;
  std::string served;  // the bytes the registry sends for it
};

Layer File(const std::string& title, const std::string& content) {
  return {ocitest::Blob(kFileLayerMediaType, content, title), content};
}
Layer Archive(const std::string& title, const std::vector<TarEntry>& entries) {
  std::string tar;
  std::string gz = ocitest::TarGz(entries, &tar);
  return {ocitest::ArchiveLayer(title, gz, tar), gz};
}

struct HostileCase {
  std::string name;
  std::vector<Layer> layers;
  std::string error;
  size_t manifest_padding = 0;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// A registry serving one revision "v1" of model "m" built from `layers`.
class FakeRegistry {
 public:
  base::Result<void> Serve(const std::vector<Layer>& layers, const std::map<std::string, std::string>& annotations) {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("DOCKER_CONFIG", (home_ / "docker").c_str(), 1);
    config::ResetConfigFilePathForTesting();
    std::filesystem::create_directories(served_ / "manifests");
    std::filesystem::create_directories(served_ / "blobs");
    std::vector<oci::Descriptor> descs;
    for (const auto& l : layers) {
      descs.push_back(l.desc);
      std::ofstream(served_ / ("blobs/" + l.desc.digest), std::ios::binary) << l.served;
    }
    std::ofstream(served_ / ("blobs/" + modelConfigDescriptor().digest)) << kModelConfigJSON;
    auto manifest = buildManifestV1("m", descs);
    for (const auto& [k, v] : annotations) manifest.annotations[k] = v;
    auto bytes = marshalManifest(manifest);
    if (!bytes) return base::Fail(bytes.error());
    std::ofstream(served_ / "manifests/v1", std::ios::binary) << *bytes;
    auto port = server_.Start(
        {"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/hostile_registry.py", served_.path()}, {},
        "listening on 127\\.0\\.0\\.1:(\\d+)");
    if (!port) return base::Fail(port.error());
    host = "127.0.0.1:" + *port;
    return config::SetRepoNoTLS(host, true);
  }
  base::Result<oci::Descriptor> Pull(const std::string& dir, std::vector<std::string>* warnings = nullptr) {
    auto client = NewOciClient(ModelStore{host, "proj"}, "m", "v1", "", "", "");
    if (!client) return base::Fail(client.error());
    return client->PullToLocalDir(base::Context(), dir, [&](const std::string& w) {
      if (warnings) warnings->push_back(w);
    });
  }
  std::string host;

 private:
  ocitest::TempDir home_, served_;
  testpeer::Process server_;
};

class HostilePull : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePull, RefusedAndConfined) {
  const auto& c = GetParam();
  FakeRegistry fake;
  std::map<std::string, std::string> padding;
  if (c.manifest_padding) padding["padding"] = std::string(c.manifest_padding, 'p');
  ASSERT_TRUE(fake.Serve(c.layers, padding));
  ocitest::TempDir out;
  std::filesystem::create_directories(out / "d");
  std::filesystem::create_directories(out / "outside");
  std::ofstream(out / "outside/secret") << "secret";

  auto before = ocitest::Snapshot(out / "outside");
  auto pulled = fake.Pull(out / "d");
  ASSERT_FALSE(pulled) << c.name;
  EXPECT_THAT(pulled.error().Message(), HasSubstr(c.error));

  EXPECT_EQ(ocitest::Snapshot(out / "outside"), before);
  EXPECT_EQ(ocitest::Snapshot(out.path()).size(), 2 + before.size() + ocitest::Snapshot(out / "d").size());
  for (const auto& [path, what] : ocitest::Snapshot(out / "d")) {
    EXPECT_FALSE(what.starts_with("l /")) << path;
    EXPECT_THAT(what, ::testing::Not(HasSubstr("outside"))) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/vusk-hostile-abs"));
}

// A newer minor format is pulled with a warning; one content under two
// titles lands under both; links come after the directories they sit in.
TEST(FakeRegistryPull, WarningDuplicatesAndLinks) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.Serve({File("a/x.bin", "same"), File("b/y.bin", "same"),
                          Archive("c/empty", {{TarEntry::kDir, "c/empty/", "", 0700}}),
                          Archive(".", {{TarEntry::kSymlink, "c/empty/l", "../../a/x.bin"}})},
                         {{kFormatVersionAnnotation, "v1.1.0"}}));
  ocitest::TempDir out;
  std::vector<std::string> warnings;
  auto pulled = fake.Pull(out.path(), &warnings);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(warnings, std::vector<std::string>{"model validation: model format v1.1.0 is newer than this "
                                               "program's native format v1.0.0: a re-push may not preserve all "
                                               "data, please upgrade."});
  EXPECT_EQ(ocitest::Snapshot(out.path()), (std::map<std::string, std::string>{
                                               {"a", "d 0755"},
                                               {"a/x.bin", "f 0644 same"},
                                               {"b", "d 0755"},
                                               {"b/y.bin", "f 0644 same"},
                                               {"c", "d 0755"},
                                               {"c/empty", "d 0700"},
                                               {"c/empty/l", "l ../../a/x.bin"},
                                           }));
}

std::vector<HostileCase> Cases() {
  auto wrong = File("f", "the real content");
  wrong.served = "something else!!";  // the same length
  return {
      {"traversal_title", {File("../evil", "x")}, "path traversal disallowed"},
      {"archive_climbing_entry", {Archive("sub", {{TarEntry::kFile, "../evil", "x"}})}, "is outside of"},
      {"archive_absolute_entry", {Archive(".", {{TarEntry::kFile, "/tmp/vusk-hostile-abs", "x"}})}, "is outside of"},
      {"link_escaping", {Archive(".", {{TarEntry::kSymlink, "l", "../outside"}})}, "is outside of"},
      {"hardlink_outside", {Archive(".", {{TarEntry::kHardlink, "h", "../outside/secret"}})}, "is outside of"},
      {"wrong_blob_digest", {wrong}, "digest mismatch"},
      {"manifest_over_4mib", {File("f", "x")}, "exceeds the limit of 4194304 bytes", (4u << 20) + 1},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePull, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vusk::operations::models
