#include "lib/oci/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_helpers.h"

namespace {

using ::testing::HasSubstr;
using namespace ocitest;

struct Layer {
  oci::Descriptor desc;
  std::string bytes;
};

Layer File(const std::string& title, const std::string& content) {
  return {Blob("application/octet-stream", content, title), content};
}
Layer Archive(const std::string& title, const std::vector<TarEntry>& entries) {
  std::string tar;
  std::string gz = TarGz(entries, &tar);
  return {ArchiveLayer(title, gz, tar), gz};
}

// Pushes `pushed` (a copy skips content already sent), then the manifest of
// `layers`, as a pull does; the first error.
base::Result<void> Pull(oci::FileStore& store, const std::vector<Layer>& layers, const std::vector<Layer>& pushed) {
  base::Context ctx;
  for (const auto& l : pushed) {
    oci::StringReadStream in(l.bytes);
    if (auto ok = store.Push(ctx, l.desc, in); !ok) return ok;
  }
  oci::Manifest m;
  m.media_type = oci::kMediaTypeImageManifest;
  m.config = Blob("application/vnd.example.config+json", "{}");
  for (const auto& l : layers) m.layers.push_back(l.desc);
  std::string json = json::Marshal(oci::ManifestToJson(m));
  oci::StringReadStream in(json);
  return store.Push(ctx, Blob(oci::kMediaTypeImageManifest, json), in);
}
base::Result<void> Pull(oci::FileStore& store, const std::vector<Layer>& layers) { return Pull(store, layers, layers); }

TEST(FileStore, WritesFilesDirectoriesAndLinks) {
  umask(022);
  TempDir tmp;
  ScopedTmpDir scoped_tmp(tmp.path());
  std::filesystem::create_directory(tmp / "d");
  auto store = oci::FileStore::Open(tmp / "d");
  ASSERT_TRUE(store) << store.error().Message();
  auto weights = File("sub/model.bin", "weights");
  auto twin = File("other/copy.bin", "weights");  // same content, a second title
  auto empty = Archive("sub/empty", {{TarEntry::kDir, "sub/empty/", "", 0750}});
  auto links = Archive(".", {{TarEntry::kSymlink, "sub/link", "model.bin"},
                             {TarEntry::kSymlink, "deep/er/up", "../../sub/model.bin"},
                             {TarEntry::kFifo, "fifo", ""},
                             {TarEntry::kCharDev, "null", ""}});
  auto exec = Archive("bin", {{TarEntry::kDir, "bin/", "", 0755}, {TarEntry::kFile, "bin/run", "#!", 04755}});
  auto ok = Pull(**store, {weights, twin, empty, links, exec}, {weights, empty, links, exec});
  ASSERT_TRUE(ok) << ok.error().Message();
  (*store)->Close();
  std::map<std::string, std::string> want = {
      {"sub", "d 0755"},
      {"sub/model.bin", "f 0644 weights"},
      {"other", "d 0755"},
      {"other/copy.bin", "f 0644 weights"},
      {"sub/empty", "d 0750"},
      {"sub/link", "l model.bin"},
      {"deep", "d 0755"},
      {"deep/er", "d 0755"},
      {"deep/er/up", "l ../../sub/model.bin"},
      {"bin", "d 0755"},
      {"bin/run", "f 0755 #!"},
  };
  EXPECT_EQ(Snapshot(tmp / "d"), want);
  // Nothing left beside it: the archives' temporary files are gone.
  EXPECT_EQ(Snapshot(tmp.path()).size(), want.size() + 1);
}

TEST(FileStore, ReplacesAnExistingFile) {
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  std::ofstream(tmp / "f") << "old";
  ASSERT_TRUE(Pull(**store, {File("f", "new")}));
  EXPECT_EQ(ReadFile(tmp / "f"), "new");
}

struct HostileCase {
  std::string name;
  std::vector<Layer> layers;
  std::string error;
  // Prepares the target before the pull; `outside` is beside it.
  std::function<void(const std::string& target, const std::string& outside)> prepare;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class FileStoreHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(FileStoreHostile, RefusedWithNothingOutside) {
  const auto& c = GetParam();
  TempDir tmp;
  ScopedTmpDir scoped_tmp(tmp / "tmp");
  std::filesystem::create_directories(tmp / "tmp");
  std::filesystem::create_directories(tmp / "d");
  std::filesystem::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside/secret") << "secret";
  if (c.prepare) c.prepare(tmp / "d", tmp / "outside");
  auto before = Snapshot(tmp / "outside");
  {
    auto store = oci::FileStore::Open(tmp / "d");
    ASSERT_TRUE(store);
    auto ok = Pull(**store, c.layers);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
  }
  EXPECT_EQ(Snapshot(tmp / "outside"), before);
  EXPECT_TRUE(Snapshot(tmp / "tmp").empty());
  for (const auto& [path, what] : Snapshot(tmp / "d")) {
    if (path == "out") continue;  // made by prepare
    EXPECT_FALSE(what.starts_with("l /")) << path << " " << what;
    EXPECT_THAT(what, ::testing::Not(HasSubstr("outside"))) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "evil"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/vusk-evil"));
}

Layer Corrupt(Layer l, const std::string& bytes) {
  l.bytes = bytes;
  return l;
}

std::vector<HostileCase> HostileCases() {
  auto link_out = [](const std::string& target, const std::string& outside) {
    std::filesystem::create_directory_symlink(outside, target + "/out");
  };
  return {
      {"title_climbs", {File("../evil", "x")}, "path traversal disallowed", nullptr},
      {"title_climbs_inside", {File("a/../../evil", "x")}, "path traversal disallowed", nullptr},
      {"title_with_nul", {File(std::string("..\0x/evil", 9), "x")}, "path traversal disallowed", nullptr},
      {"title_absolute", {File("/tmp/vusk-evil", "x")}, "path traversal disallowed", nullptr},
      {"title_through_link", {File("out/secret", "x")}, "path traversal disallowed", link_out},
      {"archive_title_climbs", {Archive("../evil", {{TarEntry::kDir, "../evil/", ""}})}, "path traversal disallowed",
       nullptr},
      {"entry_climbs", {Archive("sub", {{TarEntry::kFile, "../evil", "x"}})}, "is outside of", nullptr},
      {"entry_beside_base", {Archive("sub", {{TarEntry::kFile, "other/x", "x"}})}, "is outside of", nullptr},
      {"entry_absolute", {Archive(".", {{TarEntry::kFile, "/tmp/vusk-evil", "x"}})}, "is outside of", nullptr},
      {"link_climbs", {Archive(".", {{TarEntry::kSymlink, "l", "../outside"}})}, "is outside of", nullptr},
      {"link_absolute", {Archive(".", {{TarEntry::kSymlink, "l", "/etc"}})}, "is outside of", nullptr},
      {"link_climbs_after_name", {Archive(".", {{TarEntry::kSymlink, "l", "q/../.."}})}, "is outside of", nullptr},
      {"entry_through_own_link",
       {Archive(".", {{TarEntry::kSymlink, "l", "."}, {TarEntry::kFile, "l/x", "x"}})},
       "no symbolic link allowed between",
       nullptr},
      {"entry_through_existing_link", {Archive(".", {{TarEntry::kFile, "out/secret", "x"}})},
       "no symbolic link allowed between", link_out},
      {"hardlink_outside", {Archive(".", {{TarEntry::kHardlink, "h", "../outside/secret"}})}, "is outside of",
       nullptr},
      {"hardlink_through_link", {Archive(".", {{TarEntry::kHardlink, "h", "out/secret"}})},
       "no symbolic link allowed between", link_out},
      {"blob_digest_wrong", {Corrupt(File("f", "good"), "evil")}, "content digest mismatch", nullptr},
      {"blob_longer", {Corrupt(File("f", "good"), "good and more")}, "content size mismatch", nullptr},
      {"archive_tar_digest_wrong",
       {[] {
         auto l = Archive("sub", {{TarEntry::kFile, "sub/x", "x"}});
         l.desc.annotations[oci::kAnnotationContentDigest] = crypto::Sha256Digest("other");
         return l;
       }()},
       "content digest mismatch",
       nullptr},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, FileStoreHostile, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FileStore, CorruptBlobLeavesNoFile) {
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  auto ok = Pull(**store, {Corrupt(File("sub/f", "good"), "evil")});
  ASSERT_FALSE(ok);
  EXPECT_EQ(Snapshot(tmp.path()), (std::map<std::string, std::string>{{"sub", "d 0755"}}));
}

TEST(FileStore, TarDigestCheckedBeforeUnpacking) {
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  auto l = Archive("sub", {{TarEntry::kFile, "sub/x", "x"}});
  l.desc.annotations[oci::kAnnotationContentDigest] = crypto::Sha256Digest("other");
  ASSERT_FALSE(Pull(**store, {l}));
  EXPECT_TRUE(Snapshot(tmp.path()).empty());
}

}  // namespace
