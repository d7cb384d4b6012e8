// Pulls from a registry that serves what an attacker would: every case is
// refused and nothing is written outside the target directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/sha256.h"
#include "peer.h"
#include "store_helpers.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/oci_client.h"

namespace vusk::operations::models {
namespace {

using ::testing::HasSubstr;
using ocitest::TarEntry;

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

class HostilePull : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePull, RefusedAndConfined) {
  const auto& c = GetParam();
  ocitest::TempDir home, served, out;
  setenv("HOME", home.path().c_str(), 1);
  setenv("DOCKER_CONFIG", (home / "docker").c_str(), 1);
  config::ResetConfigFilePathForTesting();
  std::filesystem::create_directories(served / "manifests");
  std::filesystem::create_directories(served / "blobs");
  std::filesystem::create_directories(out / "d");
  std::filesystem::create_directories(out / "outside");
  std::ofstream(out / "outside/secret") << "secret";

  std::vector<oci::Descriptor> layers;
  for (const auto& l : c.layers) {
    layers.push_back(l.desc);
    std::ofstream(served / ("blobs/" + l.desc.digest), std::ios::binary) << l.served;
  }
  std::ofstream(served / ("blobs/" + modelConfigDescriptor().digest)) << kModelConfigJSON;
  auto manifest = buildManifestV1("m", layers);
  if (c.manifest_padding) manifest.annotations["padding"] = std::string(c.manifest_padding, 'p');
  auto bytes = marshalManifest(manifest);
  ASSERT_TRUE(bytes);
  std::ofstream(served / "manifests/v1", std::ios::binary) << *bytes;

  testpeer::Process server;
  auto port = server.Start({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/hostile_registry.py",
                            served.path()},
                           {}, "listening on 127\\.0\\.0\\.1:(\\d+)");
  ASSERT_TRUE(port) << port.error().Message();
  std::string host = "127.0.0.1:" + *port;
  ASSERT_TRUE(config::SetRepoNoTLS(host, true));

  auto before = ocitest::Snapshot(out / "outside");
  auto client = NewOciClient(ModelStore{host, "proj"}, "m", "v1", "", "", "");
  ASSERT_TRUE(client) << client.error().Message();
  auto pulled = client->PullToLocalDir(base::Context(), out / "d", [](const std::string&) {});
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
