/*
 * Tests oci::FileStore, which takes pushed blobs and writes those with a title as files under its
 * root directory, unpacking archive layers there as directory trees. Pull pushes layers and then a
 * manifest naming them, in the order a pull uses. Snapshot turns the resulting tree into entries
 * of kind, mode and content, which the tests compare. A parameterised suite feeds titles, tar
 * entries, links and bad content that would reach outside the root or pass unchecked. It checks
 * that each is refused, with nothing changed outside and no temporary file left. Further tests
 * cover absolute link targets, a layer base that is no directory, the bound on untitled content,
 * digest checks before writing, and the bound on archive expansion.
 */
#include "lib/oci/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_helpers.h"

namespace {

using ::testing::HasSubstr;
using namespace ocitest;

// desc is what the manifest announces and bytes is what is actually pushed; Corrupt makes the two
// differ.
struct Layer {
  oci::Descriptor desc;
  std::string bytes;
};

// The descriptor is built from the content itself, so the two agree.
Layer File(const std::string& title, const std::string& content) {
  return {Blob("application/octet-stream", content, title), content};
}
// TarGz returns the compressed bytes, which are pushed, and fills tar with the uncompressed
// stream, which ArchiveLayer also receives.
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
    // Returns at the first push error, so the manifest is then never pushed.
    if (auto ok = store.Push(ctx, l.desc, in); !ok) return ok;
  }
  oci::Manifest m;
  m.media_type = oci::kMediaTypeImageManifest;
  // The config is named in the manifest, but its bytes are never pushed.
  m.config = Blob("application/vnd.example.config+json", "{}");
  for (const auto& l : layers) m.layers.push_back(l.desc);
  std::string json = json::Marshal(oci::ManifestToJson(m));
  oci::StringReadStream in(json);
  return store.Push(ctx, Blob(oci::kMediaTypeImageManifest, json), in);
}
// Pushes every layer, as when none was present before.
base::Result<void> Pull(oci::FileStore& store, const std::vector<Layer>& layers) { return Pull(store, layers, layers); }

TEST(FileStore, WritesFilesDirectoriesAndLinks) {
  // Fixes the umask so the modes expected below do not depend on the environment.
  umask(022);
  TempDir tmp;
  ScopedTmpDir scoped_tmp(tmp.path());
  std::filesystem::create_directory(tmp / "d");
  auto store = oci::FileStore::Open(tmp / "d");
  ASSERT_TRUE(store) << store.error().Message();
  auto weights = File("sub/model.bin", "weights");
  // twin is left out of the pushed list below, since its content equals weights; the store must
  // still write it under its own title once the manifest names it.
  auto twin = File("other/copy.bin", "weights");  // same content, a second title
  auto empty = Archive("sub/empty", {{TarEntry::kDir, "sub/empty/", "", 0750}});
  // A title of "." unpacks at the root. The fifo and character device appear in no expected entry,
  // so they are passed over without an error.
  auto links = Archive(".", {{TarEntry::kSymlink, "sub/link", "model.bin"},
                             {TarEntry::kSymlink, "deep/er/up", "../../sub/model.bin"},
                             {TarEntry::kSymlink, "across", "sub/../other/copy.bin"},
                             {TarEntry::kFifo, "fifo", ""},
                             {TarEntry::kCharDev, "null", ""}});
  // The file is given mode 04755 and is expected back as 0755.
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
      {"across", "l sub/../other/copy.bin"},
      {"bin", "d 0755"},
      {"bin/run", "f 0755 #!"},
  };
  EXPECT_EQ(Snapshot(tmp / "d"), want);
  // Nothing left beside it: the archives' temporary files are gone.
  EXPECT_EQ(Snapshot(tmp.path()).size(), want.size() + 1);
  // Reading across follows the link through sub/.. to other/copy.bin.
  EXPECT_EQ(ReadFile(tmp / "d/across"), "weights");
}

TEST(FileStore, ReplacesAnExistingFile) {
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  // A file already at the title is replaced rather than refused.
  std::ofstream(tmp / "f") << "old";
  ASSERT_TRUE(Pull(**store, {File("f", "new")}));
  EXPECT_EQ(ReadFile(tmp / "f"), "new");
}

// error is a substring the message must contain; prepare may be null.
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
    // out is the link to outside that link_out makes.
    if (path == "out") continue;  // made by prepare
    // Whatever remains under d holds no absolute link and no link naming the outside directory.
    EXPECT_FALSE(what.starts_with("l /")) << path << " " << what;
    EXPECT_THAT(what, ::testing::Not(HasSubstr("outside"))) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "evil"));
  // Absolute titles and entries below name this path, so it must not exist after any case.
  EXPECT_FALSE(std::filesystem::exists("/tmp/vusk-evil"));
}

Layer Corrupt(Layer l, const std::string& bytes) {
  l.bytes = bytes;
  return l;
}

std::vector<HostileCase> HostileCases() {
  // Places a link named out in the target, pointing at outside, so a path through it leaves the
  // root.
  auto link_out = [](const std::string& target, const std::string& outside) {
    std::filesystem::create_directory_symlink(outside, target + "/out");
  };
  // In title_with_nul the title is nine bytes with a NUL after the dots, so reading it as a C
  // string would leave "..". In the link_dotdot cases the text cleans to a place inside, but
  // following the link may lead elsewhere. So ".." after a link is refused whether that link comes
  // earlier, comes later or exists beforehand.
  return {
      {"title_climbs", {File("../evil", "x")}, "path traversal disallowed", nullptr},
      {"title_climbs_inside", {File("a/../../evil", "x")}, "path traversal disallowed", nullptr},
      {"title_with_nul", {File(std::string("..\0x/evil", 9), "x")}, "path traversal disallowed", nullptr},
      {"title_absolute", {File("/tmp/vusk-evil", "x")}, "path traversal disallowed", nullptr},
      {"title_through_link", {File("out/secret", "x")}, "path traversal disallowed", link_out},
      {"archive_title_climbs",
       {Archive("../evil", {{TarEntry::kDir, "../evil/", ""}})},
       "path traversal disallowed",
       nullptr},
      {"entry_climbs", {Archive("sub", {{TarEntry::kFile, "../evil", "x"}})}, "is outside of", nullptr},
      {"entry_beside_base", {Archive("sub", {{TarEntry::kFile, "other/x", "x"}})}, "is outside of", nullptr},
      {"entry_absolute", {Archive(".", {{TarEntry::kFile, "/tmp/vusk-evil", "x"}})}, "is outside of", nullptr},
      {"link_climbs", {Archive(".", {{TarEntry::kSymlink, "l", "../outside"}})}, "is outside of", nullptr},
      {"link_absolute", {Archive(".", {{TarEntry::kSymlink, "l", "/etc"}})}, "is outside of", nullptr},
      {"link_climbs_after_name", {Archive(".", {{TarEntry::kSymlink, "l", "q/../.."}})}, "is outside of", nullptr},
      {"link_dotdot_through_earlier_link",
       {File("sub/f", "x"), Archive(".", {{TarEntry::kSymlink, "s", "sub"}, {TarEntry::kSymlink, "l", "s/../f"}})},
       "no symbolic link allowed between",
       nullptr},
      {"link_dotdot_through_later_link",
       {File("sub/f", "x"), Archive(".", {{TarEntry::kSymlink, "l", "s/x/../../f"}, {TarEntry::kSymlink, "s", "sub"}})},
       "no symbolic link allowed between",
       nullptr},
      {"link_dotdot_through_existing_link",
       {Archive(".", {{TarEntry::kSymlink, "l", "out/../x"}})},
       "no symbolic link allowed between",
       link_out},
      {"link_dotdot_through_name_to_come",
       {Archive("sub", {{TarEntry::kDir, "sub/", ""}, {TarEntry::kSymlink, "sub/l", "later/../x"}})},
       "is outside of",
       nullptr},
      {"entry_through_own_link",
       {Archive(".", {{TarEntry::kSymlink, "l", "."}, {TarEntry::kFile, "l/x", "x"}})},
       "no symbolic link allowed between",
       nullptr},
      {"entry_through_existing_link",
       {Archive(".", {{TarEntry::kFile, "out/secret", "x"}})},
       "no symbolic link allowed between",
       link_out},
      {"hardlink_outside", {Archive(".", {{TarEntry::kHardlink, "h", "../outside/secret"}})}, "is outside of", nullptr},
      {"hardlink_through_link",
       {Archive(".", {{TarEntry::kHardlink, "h", "out/secret"}})},
       "no symbolic link allowed between",
       link_out},
      {"blob_digest_wrong", {Corrupt(File("f", "good"), "evil")}, "content digest mismatch", nullptr},
      {"blob_longer", {Corrupt(File("f", "good"), "good and more")}, "content size mismatch", nullptr},
      {"archive_tar_digest_wrong",
       {[] {
         auto l = Archive("sub", {{TarEntry::kFile, "sub/x", "x"}});
         // Replaces the uncompressed digest the descriptor announces with that of other content,
         // while the gz bytes still match the descriptor's own digest.
         l.desc.annotations[oci::kAnnotationContentDigest] = crypto::Sha256Digest("other");
         return l;
       }()},
       "content digest mismatch",
       nullptr},
  };
}

// Each case's name becomes its test's name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, FileStoreHostile, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return info.param.name; });

// Absolute targets are followed as relative ones are: ".." after a link of
// the pull is refused, whatever the text cleans to; into the root they pass.
TEST(FileStore, AbsoluteLinkTargetsFollowedAsTheKernelDoes) {
  struct Case {
    std::string name, title;
    std::function<std::vector<TarEntry>(const std::string& root)> entries;
    std::string error;  // empty: accepted
  } cases[] = {
      {"into_the_root", ".",
       [](const std::string& d) {
         // a/s points at the root and l passes through it without "..", so it stays inside and is
         // accepted.
         return std::vector<TarEntry>{{TarEntry::kSymlink, "a/s", d}, {TarEntry::kSymlink, "l", d + "/a/s/sub/f"}};
       },
       ""},
      {"up_through_a_link", ".",
       [](const std::string& d) {
         // The text cleans to d itself, d/a/b/c/s less four levels. But s is d, so the four ".."
         // would lead four levels above d.
         return std::vector<TarEntry>{{TarEntry::kSymlink, "a/b/c/s", d},
                                      {TarEntry::kSymlink, "esc", d + "/a/b/c/s/../../../.."}};
       },
       "no symbolic link allowed between"},
      {"up_through_a_later_link", ".",
       [](const std::string& d) {
         // The same climb, but esc comes before the link s that it passes through.
         return std::vector<TarEntry>{{TarEntry::kSymlink, "esc", d + "/s/x/../../.."}, {TarEntry::kSymlink, "s", d}};
       },
       "no symbolic link allowed between"},
      {"up_out_of_a_directory_layer", "sub",
       [](const std::string& d) {
         // sub/s/.. cleans to d/sub, but since s is d/sub it resolves to d, above the layer's base
         // sub.
         return std::vector<TarEntry>{{TarEntry::kSymlink, "sub/s", d + "/sub"},
                                      {TarEntry::kSymlink, "sub/esc", d + "/sub/s/.."}};
       },
       "no symbolic link allowed between"},
      {"root_spelt_with_dotdot", ".",
       [](const std::string& d) {
         // d/../name names d again, yet its ".." first climbs out of the root, and that alone is
         // refused.
         auto name = std::filesystem::path(d).filename().string();
         return std::vector<TarEntry>{{TarEntry::kSymlink, "l", d + "/../" + name + "/sub/f"}};
       },
       "is outside of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::create_directories(tmp / "d");
    auto store = oci::FileStore::Open(tmp / "d");
    ASSERT_TRUE(store);
    auto ok = Pull(**store, {File("sub/f", "x"), Archive(c.title, c.entries(tmp / "d"))});
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    }
    for (const auto& [path, what] : Snapshot(tmp / "d")) {
      if (!what.starts_with("l ")) continue;
      // weakly_canonical follows every link that exists, so each link left behind must resolve to
      // d or below it.
      auto resolved = std::filesystem::weakly_canonical(tmp / ("d/" + path)).string();
      EXPECT_TRUE(resolved == tmp / "d" || resolved.starts_with(tmp / "d/")) << path << " -> " << resolved;
    }
  }
}

// An entry that is a layer's base itself may only be a directory.
TEST(FileStore, TheBaseItselfIsNoFileOrLink) {
  // Each list tries to make the base sub something other than a directory. The lists use a file at
  // "sub/." or "sub", a link at "sub/.", or a hard link at "sub/x/..", which names sub itself.
  for (const auto& entries : std::vector<std::vector<TarEntry>>{
           {{TarEntry::kFile, "sub/.", "evil"}},
           {{TarEntry::kFile, "sub", "evil"}},
           {{TarEntry::kDir, "sub/", ""}, {TarEntry::kSymlink, "sub/.", "/"}},
           {{TarEntry::kDir, "sub/", ""}, {TarEntry::kFile, "sub/f", "x"}, {TarEntry::kHardlink, "sub/x/..", "sub/f"}},
       }) {
    TempDir tmp;
    auto store = oci::FileStore::Open(tmp.path());
    ASSERT_TRUE(store);
    auto ok = Pull(**store, {Archive("sub", entries)});
    ASSERT_FALSE(ok) << entries.back().name;
    EXPECT_THAT(ok.error().Message(), HasSubstr("unpacking \"sub\": \"" + tmp / "sub\" is ")) << entries.back().name;
    // At most the directory itself, and what it rightly holds.
    for (const auto& [path, what] : Snapshot(tmp.path())) {
      // Only sub as a directory and sub/f, which the last list writes first, may remain.
      EXPECT_TRUE(path == "sub" ? what.starts_with("d ") : path == "sub/f") << path << " " << what;
    }
  }
}

// Content without a title beyond a small total is checked, not kept; the same
// content under a title is still written.
TEST(FileStore, UntitledContentIsNotKeptBeyondItsBound) {
  MemoryTarget src;
  // big is one byte over the bound on untitled content kept, and small is well under it.
  const std::string big(oci::kMaxUntitledBytesKept + 1, 'u'), small = "{}";
  auto dropped = Blob("application/x-untitled", big);
  auto titled = Blob("application/octet-stream", big, "weights.bin");
  auto kept = Blob("application/x-config", small);
  src.AddManifest({{dropped, big}, {titled, big}, {kept, small}}, "local");
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  oci::CopyOptions one_at_a_time;  // in manifest order
  // With one worker the untitled blob is handled before its titled twin with the same content.
  one_at_a_time.concurrency = 1;
  auto copied = oci::Copy(base::Context(), src, "local", **store, "", one_at_a_time);
  ASSERT_TRUE(copied) << copied.error().Message();
  // Neither untitled blob is written as a file; only the titled content is.
  EXPECT_EQ(Snapshot(tmp.path()), (std::map<std::string, std::string>{{"weights.bin", "f 0644 " + big}}));
  // The dropped blob still counts as present, its content having been checked.
  EXPECT_TRUE(*(*store)->Exists(base::Context(), dropped));
  for (const auto& [d, bytes] : {std::pair{dropped, big}, std::pair{kept, small}}) {
    auto in = (*store)->Fetch(base::Context(), d);  // from the title, or memory
    ASSERT_TRUE(in);
    EXPECT_EQ(*oci::ReadAllLimited(**in, 16 << 20), bytes);
  }
}

TEST(FileStore, CorruptBlobLeavesNoFile) {
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  // Content that does not match the descriptor's digest.
  auto ok = Pull(**store, {Corrupt(File("sub/f", "good"), "evil")});
  ASSERT_FALSE(ok);
  // Not even the directory: it is made only for a complete file.
  EXPECT_EQ(Snapshot(tmp.path()), (std::map<std::string, std::string>{}));
}

TEST(FileStore, TarDigestCheckedBeforeUnpacking) {
  TempDir tmp;
  auto store = oci::FileStore::Open(tmp.path());
  ASSERT_TRUE(store);
  auto l = Archive("sub", {{TarEntry::kFile, "sub/x", "x"}});
  l.desc.annotations[oci::kAnnotationContentDigest] = crypto::Sha256Digest("other");
  // The announced tar digest does not match, and the snapshot shows nothing was unpacked before
  // the check.
  ASSERT_FALSE(Pull(**store, {l}));
  EXPECT_TRUE(Snapshot(tmp.path()).empty());
}

}  // namespace

namespace {

// A tar stream of one file of `size` zero bytes, compressed as it is made;
// without a content digest, which the bound does not need.
Layer ZeroArchive(const std::string& title, int64_t size) {
  // Writes through the tar writer into gzip into the string, so the zeros are compressed as they
  // go and never held whole; a directory entry for the title precedes the file.
  std::string gz;
  archive::StringWriter out(gz);
  archive::GzipWriter gzip(out);
  archive::TarWriter tw(gzip);
  archive::TarHeader dir;
  dir.name = title + "/";
  dir.typeflag = archive::kTypeDir;
  dir.mode = 0755;
  EXPECT_TRUE(tw.WriteHeader(dir));
  archive::TarHeader h;
  h.name = title + "/zeros";
  h.mode = 0644;
  h.size = size;
  EXPECT_TRUE(tw.WriteHeader(h));
  const std::string chunk(1 << 20, '\0');
  // Writes in 1 MiB chunks, the last cut to what is left: a size of 2.5 MiB would take chunks of
  // 1, 1 and 0.5 MiB.
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(chunk.size())) {
    EXPECT_TRUE(
        tw.Write(std::string_view(chunk).substr(0, static_cast<size_t>(std::min<int64_t>(left, chunk.size())))));
  }
  EXPECT_TRUE(tw.Close());
  EXPECT_TRUE(gzip.Close());
  auto d = Blob(oci::kMediaTypeImageLayerGzip, gz, title);
  // Marks the blob for unpacking; no content digest annotation is set.
  d.annotations[oci::kAnnotationUnpack] = "true";
  return {d, gz};
}

TEST(FileStore, ArchiveExpansionIsBounded) {
  TempDir tmp;
  ScopedTmpDir scoped_tmp(tmp / "tmp");
  std::filesystem::create_directories(tmp / "tmp");
  std::filesystem::create_directories(tmp / "d");
  // About a megabyte that would unpack to more than a gigabyte.
  Layer bomb = ZeroArchive("z", oci::kMinArchiveExpansionLimit);
  // desc.size times the ratio is below the minimum, so the minimum is the bound that applies; the
  // message names it as 1073741824 bytes.
  ASSERT_LT(bomb.desc.size * oci::kArchiveExpansionRatio, oci::kMinArchiveExpansionLimit);
  auto store = oci::FileStore::Open(tmp / "d");
  ASSERT_TRUE(store);
  auto ok = Pull(**store, {bomb});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "\"z\": reading archive: expands beyond 1073741824 bytes");
  // Neither the target nor the temporary directory keeps any part of the refused archive.
  EXPECT_TRUE(Snapshot(tmp / "d").empty());
  EXPECT_TRUE(Snapshot(tmp / "tmp").empty());
}

}  // namespace
