#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "fixture.h"
#include "lib/archive/reader.h"
#include "lib/archive/tar.h"
#include "lib/bundle/bundle.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"

namespace {

using ::testing::HasSubstr;
using testpeer::Registry;
namespace fs = std::filesystem;

std::string Hex(const std::string& digest) { return digest.substr(digest.find(':') + 1); }
std::string DigestTag(const std::string& digest) { return "sha256-" + Hex(digest); }

std::unique_ptr<Registry> StartRegistry(Registry::Mode mode = Registry::kAnonymous) {
  auto reg = Registry::Start(mode);
  EXPECT_TRUE(reg) << reg.error().Message();
  return reg ? std::move(*reg) : nullptr;
}

// The summary that check_tar.py prints after its own checks of the file.
json::Value CheckTar(const std::string& path) {
  auto r = testpeer::Run({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/lib/bundle/check_tar.py", path});
  EXPECT_EQ(r.status, 0) << r.output;
  auto v = json::Parse(r.output);
  EXPECT_TRUE(v) << r.output;
  return v ? *v : json::Value();
}

const json::Value* ItemFor(const json::Value& summary, const std::string& digest) {
  for (const auto& i : summary.Find("items")->AsArray()) {
    if (i.Find("digest")->AsString() == digest) return &i;
  }
  return nullptr;
}

std::set<std::string> SkopeoTags(const std::string& repo) {
  auto r = testpeer::Run({"skopeo", "list-tags", "--tls-verify=false", "docker://" + repo});
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> out;
  if (auto v = json::Parse(r.output); v && v->Find("Tags") && v->Find("Tags")->IsArray()) {
    for (const auto& t : v->Find("Tags")->AsArray()) out.insert(t.AsString());
  }
  return out;
}

std::string SkopeoRaw(const std::string& ref) {
  auto r = testpeer::Run({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + ref});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The platform bundle of the tests: a nested bundle, two images sharing a
// layer, a signature, an OCI index, and one image that the nested bundle's
// own repository also holds.
struct Platform {
  fixture::Pushed one, two, child, index, sig, deep, nested, root;
};

Platform MakePlatform(const fixture::Source& s) {
  Platform p;
  auto shared = fixture::RandomLayer(3000, 1);
  p.one = s.Image("apps/one", {shared, fixture::RandomLayer(2000, 2)});
  p.two = s.Image("apps/two", {shared, fixture::RandomLayer(1000, 3)});
  p.child = s.Image("apps/multi", {fixture::RandomLayer(500, 4)}, {}, "", /*docker=*/false);
  p.index = s.Index("apps/multi", {p.child});
  p.sig = s.Image("apps/one", {fixture::RandomLayer(100, 5)}, {}, DigestTag(p.one.digest) + ".sig");
  s.Image("bundles/engines", {shared, fixture::RandomLayer(1000, 3)});  // the same image as `two`
  p.deep = s.Bundle("bundles/deep", fixture::Lock({}), {{"deep.yml", "d: 1\n"}});
  p.nested = s.Bundle("bundles/engines", fixture::Lock({p.two.Ref(), p.deep.Ref()}), {{"engines.yml", "e: []\n"}});
  p.root = s.Bundle("bundles/platform", fixture::Lock({p.one.Ref(), p.nested.Ref(), p.index.Ref()}),
                    {{"schema.yml", "model_runtime: {}\n"}, {"config/values.yml", "a: 1\n"}}, "v1");
  return p;
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = StartRegistry();
    ASSERT_TRUE(src_);
    dir_ = std::make_unique<testpeer::TempDir>();
    options_.environment = {"HOME=" + dir_->path()};
    options_.docker_config = dir_->path() + "/no-config.json";
    options_.logger = &log_;
    options_.image_logger = &log_;
  }
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  std::unique_ptr<Registry> src_;
  std::unique_ptr<testpeer::TempDir> dir_;
  fixture::Captured log_;
  bundle::Options options_;
  base::Context ctx_;
};

TEST_F(CopyTest, TarHoldsBundleImagesAndSignaturesInTheFixedLayout) {
  fixture::Source s(*src_);
  Platform p = MakePlatform(s);
  std::string tar = Path("platform.tar");
  auto ok = bundle::CopyToTar(ctx_, s.host + "/bundles/platform:v1", tar, options_);
  ASSERT_TRUE(ok) << ok.error().Message();

  json::Value summary = CheckTar(tar);
  ASSERT_TRUE(summary.IsObject());
  // manifest.json and eight distinct layers: the shared one once.
  EXPECT_EQ(summary.Find("entries")->AsArray().size(), 9u);
  EXPECT_EQ(summary.Find("items")->AsArray().size(), 7u);

  struct Want {
    const fixture::Pushed* image;
    std::string kind, ref, tag, origref;
    bool root_label;
  };
  std::string h = s.host;
  std::vector<Want> wants = {
      {&p.root, "image", p.root.Ref(), "v1", p.root.Ref(), true},
      {&p.one, "image", p.one.Ref(), "", p.one.Ref(), false},
      {&p.two, "image", h + "/bundles/engines@" + p.two.digest, "", p.two.Ref(), false},
      {&p.nested, "image", p.nested.Ref(), "", p.nested.Ref(), false},
      {&p.deep, "image", p.deep.Ref(), "", p.deep.Ref(), false},
      {&p.index, "index", p.index.Ref(), "", p.index.Ref(), false},
      {&p.sig, "image", p.sig.Ref(), DigestTag(p.one.digest) + ".sig", "", false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.ref);
    const json::Value* item = ItemFor(summary, w.image->digest);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Find("kind")->AsString(), w.kind);
    EXPECT_EQ(item->Find("ref")->AsString(), w.ref);
    EXPECT_EQ(item->Find("tag")->AsString(), w.tag);
    EXPECT_EQ(item->Find("origref")->AsString(), w.origref);
    if (w.root_label) {
      EXPECT_EQ(json::Marshal(*item->Find("labels")), R"({"dev.carvel.imgpkg.copy.root-bundle":""})");
    } else {
      EXPECT_TRUE(item->Find("labels")->IsNull());
    }
  }
  EXPECT_EQ(ItemFor(summary, p.index.digest)->Find("children")->AsInt(), 1);
}

TEST_F(CopyTest, ImportRelocatesEverythingAndTheDestinationStandsAlone) {
  fixture::Source s(*src_);
  Platform p = MakePlatform(s);
  std::string tar = Path("platform.tar");
  auto ok = bundle::CopyToTar(ctx_, s.host + "/bundles/platform:v1", tar, options_);
  ASSERT_TRUE(ok) << ok.error().Message();

  auto dst = StartRegistry();
  ASSERT_TRUE(dst);
  std::string repo = dst->host + "/relocated/platform";
  ok = bundle::CopyToRepository(ctx_, tar, repo, options_);
  ASSERT_TRUE(ok) << ok.error().Message();

  auto tags = SkopeoTags(repo);
  for (const auto* img : {&p.root, &p.one, &p.two, &p.nested, &p.deep, &p.index, &p.sig}) {
    EXPECT_TRUE(tags.count(DigestTag(img->digest) + ".imgpkg")) << img->repository;
    EXPECT_EQ(SkopeoRaw(repo + ":" + DigestTag(img->digest) + ".imgpkg"), img->raw);
  }
  EXPECT_TRUE(tags.count("v1"));
  EXPECT_TRUE(tags.count(DigestTag(p.one.digest) + ".sig"));
  EXPECT_EQ(SkopeoRaw(repo + ":v1"), p.root.raw);
  EXPECT_EQ(SkopeoRaw(repo + "@" + p.child.digest), p.child.raw);
  // Seven images, the root tag, the signature tag, and two tags for each of
  // the three image-locations images.
  EXPECT_EQ(tags.size(), 15u);

  // The image-locations record of the root bundle, read with skopeo and tarfile.
  for (const auto* b : {&p.root, &p.nested, &p.deep}) {
    std::string tag = DigestTag(b->digest) + ".image-locations.imgpkg";
    ASSERT_TRUE(tags.count(tag));
    std::string raw = SkopeoRaw(repo + ":" + tag);
    auto m = json::Parse(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Find("mediaType")->AsString(), "application/vnd.docker.distribution.manifest.v2+json");
    EXPECT_TRUE(tags.count(DigestTag(crypto::Sha256Digest(raw)) + ".imgpkg"));
    std::string out = Path("loc-" + Hex(b->digest));
    auto r = testpeer::Run(
        {"skopeo", "copy", "--quiet", "--src-tls-verify=false", "docker://" + repo + ":" + tag, "dir:" + out});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string layer = out + "/" + Hex(m->Find("layers")->AsArray()[0].Find("digest")->AsString());
    std::string config = fixture::Slurp(out + "/" + Hex(m->Find("config")->Find("digest")->AsString()));
    EXPECT_THAT(config, HasSubstr(R"("history":[{)"));
    EXPECT_THAT(config, HasSubstr(R"("author":"imgpkg")"));
    EXPECT_THAT(config, HasSubstr(R"("created_by":"imgpkg")"));
    EXPECT_THAT(config, ::testing::Not(HasSubstr("Labels")));
    r = testpeer::Run({"/usr/bin/python3", "-c",
                       "import sys,tarfile\n"
                       "t=tarfile.open(sys.argv[1])\n"
                       "print(' '.join('%s:%o:%s' % (m.name, m.mode, m.type.decode()) for m in t))\n"
                       "sys.stdout.write(t.extractfile('image-locations.yml').read().decode())\n",
                       layer});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string want;
    if (b == &p.root) {
      std::vector<std::pair<std::string, bool>> images = {
          {p.one.Ref(), false}, {p.nested.Ref(), true}, {p.index.Ref(), false}};
      std::sort(images.begin(), images.end());
      want = "---\napiVersion: imgpkg.carvel.dev/v1alpha1\nimages:\n";
      for (const auto& [ref, nested] : images)
        want += "- image: " + ref + "\n  isBundle: " + (nested ? "true" : "false") + "\n";
      want += "kind: ImageLocations\n";
    } else if (b == &p.nested) {
      want = "---\napiVersion: imgpkg.carvel.dev/v1alpha1\nimages:\n- image: " + p.two.Ref() +
             "\n  isBundle: false\n- image: " + p.deep.Ref() + "\n  isBundle: true\nkind: ImageLocations\n";
    } else {
      want = "---\napiVersion: imgpkg.carvel.dev/v1alpha1\nimages: []\nkind: ImageLocations\n";
    }
    EXPECT_EQ(r.output, ".:700:5 image-locations.yml:600:0\n" + want);
  }

  // The air gap: with the source gone, the destination serves everything.
  src_.reset();
  std::string again = Path("again.tar");
  ok = bundle::CopyToTar(ctx_, repo + ":v1", again, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  json::Value summary = CheckTar(again);
  ASSERT_TRUE(summary.IsObject());
  EXPECT_EQ(summary.Find("items")->AsArray().size(), 7u);
  for (const auto& i : summary.Find("items")->AsArray()) {
    EXPECT_THAT(i.Find("ref")->AsString(), ::testing::StartsWith(repo + "@"));
  }
  std::string pulled = Path("pulled");
  ok = bundle::Pull(ctx_, repo + ":v1", pulled, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(fixture::Slurp(pulled + "/schema.yml"), "model_runtime: {}\n");
  EXPECT_EQ(fixture::Slurp(pulled + "/config/values.yml"), "a: 1\n");
  EXPECT_TRUE(fs::exists(pulled + "/.imgpkg/images.yml"));
}

TEST_F(CopyTest, BundleByDigestGetsOnlyDigestTags) {
  fixture::Source s(*src_);
  auto b = s.Bundle("bundles/lonely", fixture::Lock({}), {{"schema.yml", "x: 1\n"}}, "v2");
  std::string tar = Path("b.tar");
  auto ok = bundle::CopyToTar(ctx_, b.Ref(), tar, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  json::Value summary = CheckTar(tar);
  ASSERT_TRUE(summary.IsObject());
  EXPECT_EQ(ItemFor(summary, b.digest)->Find("tag")->AsString(), "");

  auto dst = StartRegistry();
  ASSERT_TRUE(dst);
  ok = bundle::CopyToRepository(ctx_, tar, dst->host + "/moved/lonely", options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto tags = SkopeoTags(dst->host + "/moved/lonely");
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_TRUE(tags.count(DigestTag(b.digest) + ".imgpkg"));
  EXPECT_TRUE(tags.count(DigestTag(b.digest) + ".image-locations.imgpkg"));
  EXPECT_FALSE(tags.count("v2"));

  // Straight from registry to registry, by tag this time.
  ok = bundle::CopyBundleToRepository(ctx_, s.host + "/bundles/lonely:v2", dst->host + "/direct/lonely", options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  tags = SkopeoTags(dst->host + "/direct/lonely");
  EXPECT_EQ(tags.size(), 4u);
  EXPECT_EQ(SkopeoRaw(dst->host + "/direct/lonely:v2"), b.raw);
}

// A signature may carry the bundle label of the bundle it signs, or any
// other: it is copied as it is, under its ".sig" tag. Image-locations
// records go to the bundles of the locks alone.
TEST_F(CopyTest, SignaturesWithTheBundleLabelAreCopiedAsTheyAre) {
  fixture::Source s(*src_);
  const std::map<std::string, std::string> label = {{"dev.carvel.imgpkg.bundle", "true"}};
  auto app = s.Image("sigtest/app", {fixture::RandomLayer(300, 11)});
  auto b = s.Bundle("sigtest/bundle", fixture::Lock({app.Ref()}), {{"schema.yml", "x: 1\n"}}, "v1");
  auto app_sig = s.Image("sigtest/app", {fixture::RandomLayer(100, 12)}, label, DigestTag(app.digest) + ".sig");
  auto b_sig = s.Image("sigtest/bundle", {fixture::RandomLayer(100, 13)}, label, DigestTag(b.digest) + ".sig");
  std::string tar = Path("signed.tar");
  auto ok = bundle::CopyToTar(ctx_, s.host + "/sigtest/bundle:v1", tar, options_);
  ASSERT_TRUE(ok) << ok.error().Message();

  auto dst = StartRegistry();
  ASSERT_TRUE(dst);
  const std::string repo = dst->host + "/moved/signed";
  ok = bundle::CopyToRepository(ctx_, tar, repo, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto tags = SkopeoTags(repo);
  for (const auto* img : {&b, &app, &app_sig, &b_sig}) {
    EXPECT_TRUE(tags.count(DigestTag(img->digest) + ".imgpkg")) << img->repository;
  }
  EXPECT_EQ(SkopeoRaw(repo + ":" + DigestTag(app.digest) + ".sig"), app_sig.raw);
  EXPECT_EQ(SkopeoRaw(repo + ":" + DigestTag(b.digest) + ".sig"), b_sig.raw);
  EXPECT_TRUE(tags.count(DigestTag(b.digest) + ".image-locations.imgpkg"));
  // Four images, the root tag, two signature tags, and the two tags of the
  // bundle's image-locations image.
  EXPECT_EQ(tags.size(), 9u) << testing::PrintToString(tags);
}

TEST_F(CopyTest, RefusesWhatIsNotABundle) {
  fixture::Source s(*src_);
  s.Image("plain/app", {fixture::RandomLayer(100, 7)}, {}, "v1");
  s.Bundle("nolock/b", "", {{"a.txt", "x"}}, "v1");
  s.Bundle("bytag/b", fixture::Lock({s.host + "/plain/app:v1"}), {}, "v1");
  s.Bundle("badkind/b", "apiVersion: imgpkg.carvel.dev/v1alpha1\nkind: Other\n", {}, "v1");
  s.Index("multi/idx", {s.Image("multi/idx", {fixture::RandomLayer(10, 8)})}, "v1");
  struct Case {
    std::string ref, error;
  } cases[] = {
      {s.host + "/plain/app:v1", "is not a bundle"},
      {s.host + "/nolock/b:v1", "bundle has no .imgpkg/images.yml"},
      {s.host + "/bytag/b:v1", "Expected ref to be in digest form, got '" + s.host + "/plain/app:v1'"},
      {s.host + "/badkind/b:v1", "expected kind to be 'ImagesLock', got 'Other'"},
      {s.host + "/multi/idx:v1", "names an index"},
      {"http://" + s.host + "/plain/app:v1",
       "Reference 'http://" + s.host + "/plain/app:v1' should not include http:// protocol prefix"},
      {"https://" + s.host + "/plain/app:v1", "should not include https:// protocol prefix"},
      {s.host + "/missing/b:v1", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto ok = bundle::CopyToTar(ctx_, c.ref, Path("x.tar"), options_);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    auto pulled = bundle::Pull(ctx_, c.ref, Path("pulled"), options_);
    ASSERT_FALSE(pulled);
  }
}

// Layers are checked while they are sent: a damaged one, whether it comes
// first or after one that was sent whole, leaves no blob and no repository
// in the destination.
TEST_F(CopyTest, DamagedTarFailsBeforeAnythingIsPushed) {
  fixture::Source s(*src_);
  auto one = s.Image("apps/one", {fixture::RandomLayer(5000, 1)});
  auto small = s.Bundle("bundles/small", fixture::Lock({one.Ref()}), {{"schema.yml", "x: 1\n"}}, "v1");
  std::string tar = Path("small.tar");
  auto ok = bundle::CopyToTar(ctx_, s.host + "/bundles/small:v1", tar, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  const std::string good = fixture::Slurp(tar);
  std::map<std::string, int64_t> layer_at;  // layer entry -> offset of its content
  {
    archive::StringReader in(good);
    archive::TarReader reader(in);
    while (auto e = reader.Next()) {
      if (!*e) break;
      if ((*e)->name.ends_with(".tar.gz")) layer_at[(*e)->name] = reader.Offset();
    }
  }
  ASSERT_EQ(layer_at.size(), 2u);

  auto dst = StartRegistry();
  ASSERT_TRUE(dst);
  struct Case {
    std::string name, error;
    std::function<std::string(std::string)> damage;
  };
  std::vector<Case> cases = {
      {"truncated", "unexpected EOF", [](std::string t) { return t.substr(0, t.size() / 2 + 100); }},
      {"config text", "digest mismatch",
       [](std::string t) {
         auto at = t.find("amd64");
         t.replace(at, 5, "arm64");
         return t;
       }},
      {"manifest text", "digest mismatch",
       [](std::string t) {
         auto at = t.find("schemaVersion\\\":2");
         t.replace(at + 16, 1, "3");
         return t;
       }},
  };
  for (const auto& [entry, at] : layer_at) {
    cases.push_back(
        {"byte of " + entry, "layer sha256:" + entry.substr(7, 64) + ": digest mismatch", [at = at](std::string t) {
           t[static_cast<size_t>(at) + 20] ^= 1;
           return t;
         }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = Path("bad.tar");
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << c.damage(good);
    auto pushed = bundle::CopyToRepository(ctx_, bad, dst->host + "/damaged/small", options_);
    ASSERT_FALSE(pushed);
    EXPECT_THAT(pushed.error().Message(), HasSubstr(c.error));
  }
  auto r = testpeer::Run({"skopeo", "list-tags", "--tls-verify=false", "docker://" + dst->host + "/damaged/small"});
  EXPECT_NE(r.status, 0) << r.output;  // the repository never came to be
  for (const auto& layer : {one.layers[0], small.layers[0]}) {
    auto head = testpeer::Run(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-I", dst->Url() + "/v2/damaged/small/blobs/" + layer});
    EXPECT_EQ(head.output, "404") << layer;
  }
  ok = bundle::CopyToRepository(ctx_, tar, dst->host + "/damaged/small", options_);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(CopyTest, PullReplacesTheDirectoryAndExtractsOnlyInsideIt) {
  fixture::Source s(*src_);
  std::string lock = fixture::Lock({});
  s.Bundle("bundles/good", lock,
           {{"keep.txt", "keep"},
            {"gone.txt", "gone"},
            {".wh.gone.txt", ""},
            {"sub/.wh..wh..opq", ""},
            {"link", "", '2', "/etc/passwd"},
            {"up", "", '2', "../../outside"},
            {"dir/in", "", '2', "../keep.txt"},
            {"hard", "", '1', "keep.txt"},
            {"hardout", "", '1', "../keep.txt"},
            {"fifo", "", '6'},
            // Each link alone stays inside; together the second climbs out.
            {"a/s", "", '2', ".."},
            {"t", "", '2', "a/s/../../secret.txt"},
            {"./dir/file.txt", "nested", '0', "", 0600},
            {"long/" + std::string(150, 'n') + ".txt", "long"}},
           "v1");
  std::string dir = Path("out");
  fs::create_directories(dir + "/stale");
  std::ofstream(dir + "/stale/old.txt") << "old";
  auto ok = bundle::Pull(ctx_, s.host + "/bundles/good:v1", dir, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(fs::exists(dir + "/stale"));
  EXPECT_EQ(fixture::Slurp(dir + "/keep.txt"), "keep");
  EXPECT_EQ(fixture::Slurp(dir + "/dir/file.txt"), "nested");
  EXPECT_EQ(fixture::Slurp(dir + "/long/" + std::string(150, 'n') + ".txt"), "long");  // a PAX path
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/gone.txt")));
  // Only regular files and directories are extracted: no link of any kind.
  for (const char* skipped : {"link", "up", "dir/in", "hard", "hardout", "fifo", ".wh.gone.txt", "a/s", "t"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + skipped))) << skipped;
  }
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_TRUE(it->is_regular_file() || it->is_directory()) << it->path();
  }
  EXPECT_EQ(fs::hard_link_count(dir + "/keep.txt"), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr("skipping \"t\": links are not extracted"));
  EXPECT_THAT(log_.Text(), HasSubstr("skipping \"fifo\": devices and pipes are not extracted"));

  struct Case {
    std::string name;
    std::vector<fixture::File> files;
    std::string error;
    int64_t cap = int64_t{1} << 30;
  } cases[] = {
      {"parent", {{"../escape.txt", "x"}}, "leaves the directory"},
      {"deep parent", {{"a/../../escape.txt", "x"}}, "leaves the directory"},
      {"absolute", {{"/tmp/escape.txt", "x"}}, "absolute path"},
      {"whiteout outside", {{"../.wh.escape.txt", ""}}, "leaves the directory"},
      {"size cap", {{"big.bin", std::string(5000, 'x')}}, "holds more than 4096 bytes", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = "hostile/" + std::to_string(&c - cases);
    s.Bundle(repo, lock, c.files, "v1");
    bundle::Options o = options_;
    o.max_extract_bytes = c.cap;
    std::ofstream(Path("escape.txt")) << "mine";
    auto pulled = bundle::Pull(ctx_, s.host + "/" + repo + ":v1", Path("inner/out"), o);
    ASSERT_FALSE(pulled);
    EXPECT_THAT(pulled.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(fixture::Slurp(Path("escape.txt")), "mine");
    EXPECT_FALSE(fs::exists(Path("inner/escape.txt")));
  }
}

}  // namespace

namespace {

// Pseudo-random bytes made as they are read, so that no copy of a large
// layer exists in this process.
class Generated : public oci::ReadStream {
 public:
  explicit Generated(int64_t size) : left_(size) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left_));
    for (size_t i = 0; i < n; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      buf[i] = static_cast<char>(state_);
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  uint64_t state_ = 88172645463325252ull;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps freed blocks in quarantine, which peak RSS
// counts as growth; what the copy holds is the peak of the live heap.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void*);
}
std::atomic<int64_t> live_heap{0}, peak_heap{0};
class PeakMemory {
 public:
  static constexpr const char* kWhat = "peak live heap growth";
  PeakMemory() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, size_t n) {
          int64_t now = live_heap += static_cast<int64_t>(n);
          for (int64_t p = peak_heap; now > p && !peak_heap.compare_exchange_weak(p, now);) {
          }
        },
        [](const volatile void* p) { live_heap -= static_cast<int64_t>(__sanitizer_get_allocated_size(p)); });
    EXPECT_TRUE(installed);
    start_ = live_heap;
    peak_heap = start_;
  }
  long GrowthMiB() const { return static_cast<long>((peak_heap - start_) >> 20); }

 private:
  int64_t start_;
};
#else
class PeakMemory {
 public:
  static constexpr const char* kWhat = "peak memory growth";
  PeakMemory() : start_(MaxRssKiB()) {}
  long GrowthMiB() const { return (MaxRssKiB() - start_) / 1024; }

 private:
  static long MaxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  }
  long start_;
};
#endif

TEST_F(CopyTest, LargeLayersStreamThroughWithoutBeingHeld) {
  constexpr int64_t kSize = int64_t{160} << 20;
  crypto::Sha256 h;
  Generated once(kSize);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = once.Read(buf.data(), buf.size());
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  fixture::Source s(*src_);
  auto repo = s.Repo("apps/big");
  oci::Descriptor layer;
  layer.media_type = "application/vnd.docker.image.rootfs.diff.tar.gzip";
  layer.digest = "sha256:" + h.HexDigest();
  layer.size = kSize;
  Generated content(kSize);
  ASSERT_TRUE(repo->Push(ctx_, layer, content));
  // A layer whose configuration gives its uncompressed digest is never unpacked.
  std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:)" +
                       std::string(64, '0') + R"("]}})";
  oci::Manifest m;
  m.media_type = oci::kMediaTypeDockerManifest;
  m.config.media_type = "application/vnd.docker.container.image.v1+json";
  m.config.digest = crypto::Sha256Digest(config);
  m.config.size = static_cast<int64_t>(config.size());
  oci::StringReadStream cs(config);
  ASSERT_TRUE(repo->Push(ctx_, m.config, cs));
  m.layers = {layer};
  std::string raw = json::Marshal(oci::ManifestToJson(m));
  oci::Descriptor md;
  md.media_type = m.media_type;
  md.digest = crypto::Sha256Digest(raw);
  md.size = static_cast<int64_t>(raw.size());
  ASSERT_TRUE(repo->PushReference(ctx_, md, raw, md.digest));
  s.Bundle("bundles/big", fixture::Lock({s.host + "/apps/big@" + md.digest}), {{"schema.yml", "x: 1\n"}}, "v1");

  PeakMemory memory;
  auto start = std::chrono::steady_clock::now();
  std::string tar = Path("big.tar");
  auto ok = bundle::CopyToTar(ctx_, s.host + "/bundles/big:v1", tar, options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto copied = std::chrono::steady_clock::now();
  auto dst = StartRegistry();
  ASSERT_TRUE(dst);
  ok = bundle::CopyToRepository(ctx_, tar, dst->host + "/moved/big", options_);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto imported = std::chrono::steady_clock::now();
  long growth_mib = memory.GrowthMiB();
  EXPECT_LT(growth_mib, 64) << memory.kWhat << " " << growth_mib << " MiB for a " << (kSize >> 20) << " MiB layer";
  EXPECT_GT(fs::file_size(tar), static_cast<uintmax_t>(kSize));
  using ms = std::chrono::milliseconds;
  std::printf("160 MiB layer: copy to tar %lld ms, import %lld ms, %s %ld MiB\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(copied - start).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(imported - copied).count()), memory.kWhat,
              growth_mib);
}

// Writes a bundle tar file whose manifest.json is `head`, `unit` repeated
// to about `size` bytes, and `end`, as it goes.
void WriteManifestTar(const std::string& path, const std::string& head, const std::string& unit, const std::string& end,
                      int64_t size) {
  class FileSink : public archive::Writer {
   public:
    explicit FileSink(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    base::Result<void> Write(std::string_view data) override {
      out_.write(data.data(), static_cast<std::streamsize>(data.size()));
      return {};
    }

   private:
    std::ofstream out_;
  } sink(path);
  const int64_t units = (size - static_cast<int64_t>(head.size() + end.size())) / static_cast<int64_t>(unit.size());
  archive::TarWriter tar(sink);
  ASSERT_TRUE(tar.WriteHeader(
      {.name = "manifest.json",
       .mode = 0644,
       .size = static_cast<int64_t>(head.size() + end.size()) + units * static_cast<int64_t>(unit.size())}));
  ASSERT_TRUE(tar.Write(head));
  for (int64_t i = 0; i < units; ++i) ASSERT_TRUE(tar.Write(unit));
  ASSERT_TRUE(tar.Write(end));
  ASSERT_TRUE(tar.Close());
}

// manifest.json comes from outside, and its parsed tree would take up to
// forty times its size: each of these is refused, or read, with well under
// 1 GiB of memory (peak memory only grows: the cases go from the least to
// the most). The descriptors that pass every check carry 300 labels each,
// the densest content that the checks let through.
TEST_F(CopyTest, ManifestJsonIsReadWithinBoundedMemory) {
  std::string config = R"({"architecture":"amd64","os":"linux"})";
  oci::Manifest m;
  m.media_type = oci::kMediaTypeDockerManifest;
  m.config.media_type = "application/vnd.docker.container.image.v1+json";
  m.config.digest = crypto::Sha256Digest(config);
  m.config.size = static_cast<int64_t>(config.size());
  std::string raw = json::Marshal(oci::ManifestToJson(m));
  std::string labels;
  for (int i = 0; i < 300; ++i) labels += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  const std::string image = R"({"ImageIndex":null,"Image":{"Refs":["r/x@)" + crypto::Sha256Digest(raw) +
                            R"("],"Layers":null,"Config":{"Digest":")" + m.config.digest + R"(","Raw":)" +
                            json::QuoteString(config) + R"(},"Manifest":{"MediaType":")" + m.media_type +
                            R"(","Digest":")" + crypto::Sha256Digest(raw) + R"(","Raw":)" + json::QuoteString(raw) +
                            R"(},"Tag":"","OrigRef":"","Labels":{)" + labels + "}}}";
  struct Case {
    std::string name, head, unit, end;
    int64_t size;
    std::string error;
  } cases[] = {
      {"empty arrays", "[[]", ",[]", "]", int64_t{16} << 20, "manifest.json: an element is not an object"},
      {"one element of empty texts", R"([{"Image":{"Refs":[""])", R"(,"")", "]}}]", int64_t{32} << 20,
       "manifest.json is too large"},
      // Read whole; the import then finds that none of them is a root bundle.
      {"descriptors within the limit", "[" + image, "," + image, "]", int64_t{16} << 20,
       "it holds no root bundle, not exactly one"},
      {"descriptors past the limit", "[" + image, "," + image, "]", int64_t{48} << 20, "manifest.json is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = Path("hostile.tar");
    WriteManifestTar(tar, c.head, c.unit, c.end, c.size);
    PeakMemory memory;
    auto start = std::chrono::steady_clock::now();
    auto ok = bundle::CopyToRepository(ctx_, tar, "127.0.0.1:9/hostile", options_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    long growth_mib = memory.GrowthMiB();
    EXPECT_LT(growth_mib, 1024) << memory.kWhat;
    std::printf("%s, %lld MiB: %s %ld MiB, %lld ms\n", c.name.c_str(), static_cast<long long>(c.size >> 20),
                memory.kWhat, growth_mib, static_cast<long long>(ms.count()));
    fs::remove(tar);
  }
}

}  // namespace
