/*
 * Tests the configuration layer. SetImgpkgBundleRef finds the imgpkgBundle.image reference in
 * product YAML text and, given a registry, rewrites it in the bytes. GetVUSKBundleInfo reads such
 * a file, and LoadBundleRefsFromSchema and the loader read the model-runtime bundle references of
 * a schema.yml. The renderer writes and reads push metadata and the service configuration. Each
 * test that touches files gets a fresh TempDir, which is removed with its contents when the test
 * ends. Expected messages are compared whole, except those ending in "...", whose tail comes from
 * the YAML reader.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "amt/config/config.h"
#include "amt/logging/logger.h"
#include "amt/renderer/renderer.h"
#include "lib/base/file.h"
#include "lib/yaml/parser.h"

namespace amt::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two distinct digests, so a case can show which document or repository a result came from.
const std::string kD1 = "sha256:" + std::string(64, '1');
const std::string kD2 = "sha256:" + std::string(64, '2');

struct TempDir {
  std::string path;
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so
  // parallel runs never share a directory.
  TempDir() {
    std::string t = (fs::temp_directory_path() / "amt-test-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
};

// A wanted message ending in "..." is a prefix (the rest is the YAML reader's).
void ExpectMessage(const base::Error& err, const std::string& want) {
  // Strips the three dots and compares only the prefix.
  if (want.ends_with("...")) {
    EXPECT_THAT(err.Message(), ::testing::StartsWith(want.substr(0, want.size() - 3)));
  } else {
    EXPECT_EQ(err.Message(), want);
  }
}

// An empty registry means search only, with the bytes left as they are.
TEST(ProductYamlTest, SearchAndRewrite) {
  struct Case {
    std::string name, input, registry;
    std::string want_ref, want_out;  // want_out empty: not checked
  };
  // The cases show five rules. The last document holding a reference wins. A rewrite swaps the
  // registry host for the given one ("dst:5000/mirror") and keeps the repository path and the tag
  // or digest. A reference with both a tag and a digest is rewritten to the digest alone. A
  // mapping holding an imgpkgBundle key is not searched below its other keys, while sibling
  // branches still are. Repeated "<<" merge keys are not duplicate keys.
  const Case cases[] = {
      {"two documents, the last one wins",
       "imgpkgBundle:\n  image: src.io/platform/vusk:v1\n---\nspec:\n  imgpkgBundle:\n    image: "
       "src.io/platform/vusk@" +
           kD1 + "\n",
       "", "src.io/platform/vusk@" + kD1, ""},
      {"two documents rewritten, a third without any kept",
       "imgpkgBundle:\n  image: src.io/platform/vusk:v1\n---\nplain: [1, 2]\n---\nspec:\n  imgpkgBundle:\n    image: "
       "src.io/platform/vusk@" +
           kD1 + "\n",
       "dst:5000/mirror", "dst:5000/mirror/platform/vusk@" + kD1,
       "imgpkgBundle:\n  image: dst:5000/mirror/platform/vusk:v1\n---\nplain: [1, 2]\n---\nspec:\n  imgpkgBundle:\n    "
       "image: dst:5000/mirror/platform/vusk@" +
           kD1 + "\n"},
      {"quotes and comments stay, four spaces become two",
       "# product\nkind: Product  # the kind\nspec:\n    imgpkgBundle:\n        # the platform\n        image: "
       "\"src.io/platform/vusk:v1@" +
           kD2 + "\"  # ref\n        other: 'x'\n",
       "dst.io", "dst.io/platform/vusk@" + kD2,
       "# product\nkind: Product  # the kind\nspec:\n  imgpkgBundle:\n    # the platform\n    image: "
       "\"dst.io/platform/vusk@" +
           kD2 + "\"  # ref\n    other: 'x'\n"},
      {"a scalar imgpkgBundle hides its siblings, a mapping elsewhere is still searched",
       "a:\n  imgpkgBundle: none\n  other:\n    imgpkgBundle:\n      image: src.io/hidden:v1\nb:\n  - imgpkgBundle:\n  "
       "    image: src.io/found:v2\n",
       "", "src.io/found:v2", ""},
      {"merge keys may repeat",
       "base: &b {x: 1}\nmore: &m {y: 2}\nspec:\n  <<: *b\n  <<: *m\n  imgpkgBundle:\n    image: "
       "src.io/m:v1\n",
       "", "src.io/m:v1", ""},
      {"a reference without tag or digest is found by the plain search",
       "imgpkgBundle:\n  image: src.io/platform/vusk\n", "", "src.io/platform/vusk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same search runs on every case, and each case passes its registry, so cases with an
    // empty registry only search.
    auto r = SetImgpkgBundleRef(c.input, c.registry);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->reference, c.want_ref);
    if (!c.want_out.empty()) {
      EXPECT_EQ(r->bytes, c.want_out);
    }
    // What comes out reads back to what was found.
    auto again = SetImgpkgBundleRef(r->bytes, "");
    ASSERT_TRUE(again) << r->bytes;
    EXPECT_EQ(again->reference, c.want_ref);
  }
}

// The expected bytes are the input with exactly one substring replaced, so any other change, even
// to the indentation or a line break, fails the case.
TEST(ProductYamlTest, RewriteChangesNothingButTheReference) {
  // Line breaks of any kind, a byte order mark, a Unicode line separator in a
  // quoted string, an anchor written tight to its text, a last line without a
  // break: the copy is the file with only the reference changed.
  const std::string src = "src.io/platform/vusk@" + kD1, dst = "dst.io/platform/vusk@" + kD1;
  const std::string cases[] = {
      "# product\nnote: \"a\xE2\x80\xA8line\" # LS\nimgpkgBundle:\n  image: " + src + " # ref\n",
      "\xEF\xBB\xBF# product\r\nimgpkgBundle:\r\n  image: '" + src + "'  # quoted\r\n",
      "imgpkgBundle: # NEL\xC2\x85  image: " + src + "\xC2\x85script: |\xC2\x85  echo hi",
      "k: &a:b # tight\nl: *a\nimgpkgBundle: {image: \"" + src + "\"} # flow\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = SetImgpkgBundleRef(c, "dst.io");
    ASSERT_TRUE(r) << r.error().Message();
    std::string want = c;
    // Each input holds src exactly once, so replacing the first occurrence rewrites it fully.
    want.replace(want.find(src), src.size(), dst);
    EXPECT_EQ(r->bytes, want);
    EXPECT_EQ(r->reference, dst);
  }
}

TEST(ProductYamlTest, Failures) {
  struct Case {
    std::string name, input, registry, message;
  };
  // Every case that finds nothing gives this one message: empty input, no key, an empty image, an
  // image that is not a scalar, or a bundle reached only through an alias.
  const std::string none = "provided yaml file did not include a valid document with ImgpkgBundle.image";
  const Case cases[] = {
      {"empty input", "", "", none},
      {"no imgpkgBundle", "a: 1\n---\nb: [x]\n", "", none},
      {"empty image", "imgpkgBundle:\n  image: \"\"\n", "", none},
      {"imgpkgBundle without image", "imgpkgBundle:\n  other: x\nz:\n  imgpkgBundle:\n    image: h/hidden:v1\n", "",
       none},
      {"reached only through an alias", "defs:\n  - &bundle {image: h/x:v1}\nuse:\n  imgpkgBundle: *bundle\n", "",
       none},
      {"an image that is not a scalar", "imgpkgBundle:\n  image:\n    nested: h/x:v1\n", "", none},
      // Of two equal keys only one would be rewritten; the other would still
      // name the source registry.
      {"two image keys", "imgpkgBundle:\n  image:\n    nested: true\n  image: h/x:v1\n", "dst.io",
       "failed to decode vusk.yml: yaml: line 4: mapping key \"image\" already defined at line 2"},
      {"two spec keys, the second in a later document",
       "a: 1\n---\nspec:\n  imgpkgBundle:\n    image: h/x:v1\n\"spec\":\n  imgpkgBundle:\n    image: h/y:v1\n", "",
       "failed to decode vusk.yml: yaml: line 6: mapping key \"spec\" already defined at line 3"},
      {"equal keys in a list item", "list:\n  - {a: 1, b: 2, a: 3}\nimgpkgBundle:\n  image: h/x:v1\n", "",
       "failed to decode vusk.yml: yaml: line 2: mapping key \"a\" already defined at line 2"},
      {"broken second document after a good one", "imgpkgBundle:\n  image: h/x:v1\n---\na: [unclosed\n", "",
       "failed to decode vusk.yml: yaml: line 5, column 1: ..."},
      {"unparsable reference with a registry", "imgpkgBundle:\n  image: h/x\n", "dst.io",
       "failed to process imgpkgBundle: failed to parse image reference \"h/x\": OCIImage must have either Tag or "
       "Digest specified, but both are empty"},
      {"invalid repository with a registry", "imgpkgBundle:\n  image: h/X:v1\n", "dst.io",
       "failed to process imgpkgBundle: failed to parse image reference \"h/X:v1\": invalid reference: invalid "
       "repository \"X\""},
  };
  // Each case must fail, and the bytes are printed only when one unexpectedly succeeds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SetImgpkgBundleRef(c.input, c.registry);
    ASSERT_FALSE(r) << r->bytes;
    ExpectMessage(r.error(), c.message);
  }
  // The none case has its own error kind for callers that test with Is.
  EXPECT_TRUE(SetImgpkgBundleRef("a: 1\n", "").error().Is(ErrNoImgpkgBundleImage()));
}

// The file's four-space indentation, quotes and comment come back unchanged in bytes, while the
// reference is parsed: the host with port goes to Repository and the path to Name.
TEST(ProductYamlTest, BundleInfoKeepsTheFileBytes) {
  TempDir dir;
  const std::string text = "spec:\n    imgpkgBundle:\n        image: 'src.io:5000/platform/vusk:v1.2.3'  # x\n";
  auto info = GetVUSKBundleInfo(dir.Write("vusk.yml", text));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->bytes, text);
  EXPECT_EQ(info->image.Repository, "src.io:5000");
  EXPECT_EQ(info->image.Name, "platform/vusk");
  EXPECT_EQ(info->image.Tag, "v1.2.3");
  EXPECT_EQ(info->image.Type, "bundle");

  // Unlike SetImgpkgBundleRef without a registry, GetVUSKBundleInfo requires a tag or a digest.
  auto bare = GetVUSKBundleInfo(dir.Write("bare.yml", "imgpkgBundle:\n  image: h/x\n"));
  EXPECT_EQ(bare.error().Message(), "OCIImage must have either Tag or Digest specified, but both are empty");
  auto missing = GetVUSKBundleInfo(dir.path + "/missing.yml");
  EXPECT_EQ(missing.error().Message(), "open " + dir.path + "/missing.yml: no such file or directory");
}

// The three indented lines of one bundle entry under a schema key. An empty digest leaves out the
// digest line, so a case can lack it.
std::string Ref(const std::string& reg, const std::string& path, const std::string& digest) {
  std::string out = "    registry: " + reg + "\n    repo_path: " + path + "\n";
  if (!digest.empty()) out += "    digest: " + digest + "\n";
  return out;
}

TEST(SchemaTest, Load) {
  TempDir dir;
  // full also carries an unknown key (extra), and the first case a top-level version key, and both
  // are ignored.
  const std::string full = "model_runtime:\n  engines_repo:\n" + Ref("r.io", "eng", kD1) +
                           "  gpu_operator_oss_repo:\n" + Ref("r.io", "gpu/oss", kD1) + "  gpu_operator_nvaie_repo:\n" +
                           Ref("r.io", "gpu/nvaie", kD2) + "  extra: ignored\n";
  struct Case {
    std::string name, text, message;  // message empty: succeeds
  };
  // Documents are read in order. A null model_runtime and empty documents are passed over, and
  // reading stops at the first section found, so a later broken document is never parsed. An empty
  // section reports its first missing field. A YAML escape in a digest becomes a control byte, and
  // the message shows it escaped as \x1b.
  const Case cases[] = {
      {"full", "version: 3\n" + full, ""},
      {"null model_runtime first, then the full section", "model_runtime: null\n---\n---\n" + full, ""},
      {"later documents are not read", full + "---\n[unclosed\n", ""},
      {"empty mapping", "model_runtime: {}\n", "model_runtime.engines_repo.registry is missing from schema.yml"},
      {"no digest for nvaie",
       "model_runtime:\n  engines_repo:\n" + Ref("r.io", "eng", kD1) + "  gpu_operator_oss_repo:\n" +
           Ref("r.io", "gpu/oss", kD1) + "  gpu_operator_nvaie_repo:\n" + Ref("r.io", "gpu/nvaie", ""),
       "model_runtime.gpu_operator_nvaie_repo.digest is missing from schema.yml"},
      {"no repo_path for oss",
       "model_runtime:\n  engines_repo:\n" + Ref("r.io", "eng", kD1) + "  gpu_operator_oss_repo:\n    registry: r\n",
       "model_runtime.gpu_operator_oss_repo.repo_path is missing from schema.yml"},
      {"a digest that is no digest",
       "model_runtime:\n  engines_repo:\n" + Ref("r.io", "eng", kD1) + "  gpu_operator_oss_repo:\n" +
           Ref("r.io", "gpu/oss", "\"sha256:\\e]0;PWNED\\a\"") + "  gpu_operator_nvaie_repo:\n" +
           Ref("r.io", "gpu/nvaie", kD2),
       "model_runtime.gpu_operator_oss_repo of schema.yml is not a reference: invalid reference: invalid digest "
       "\"sha256:\\x1b]0;PWNED\\a\": ..."},
      {"no model_runtime", "a: 1\n---\nmodel_runtime: ~\n",
       "schema.yml does not contain a model_runtime section with bundle references"},
      {"empty file", "", "schema.yml does not contain a model_runtime section with bundle references"},
      {"broken before the section", "a: [\n---\n" + full, "failed to decode schema.yml: yaml: line 2, column 1: ..."},
  };
  // A case with an empty message must load all three references. Each renders as
  // registry/repo_path@digest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadBundleRefsFromSchema(dir.Write("schema.yml", c.text));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->EnginesRepo.Reference(), "r.io/eng@" + kD1);
      EXPECT_EQ(r->GPUOperatorOSSRepo.Reference(), "r.io/gpu/oss@" + kD1);
      EXPECT_EQ(r->GPUOperatorNVAIERepo.Reference(), "r.io/gpu/nvaie@" + kD2);
    } else {
      ASSERT_FALSE(r);
      ExpectMessage(r.error(), c.message);
    }
  }
  EXPECT_TRUE(LoadBundleRefsFromSchema(dir.Write("schema.yml", "")).error().Is(ErrSchemaNoModelRuntime()));
  // A missing schema file is reported with the loader's prefix around the open error.
  EXPECT_EQ(LoadBundleRefsFromSchema(dir.path + "/none.yml").error().Message(),
            "failed to open schema file " + dir.path + "/none.yml: open " + dir.path +
                "/none.yml: no such file or directory");
}

// The loader's pull replaced by one that writes the bundle's files; the
// temporary directory is in $TMPDIR, where a killed run's is removed first.
TEST(SchemaTest, FromBundleInPrivateTemporaryDirectory) {
  TempDir tmp;
  // The value is copied into saved at once, because setenv may make the getenv pointer invalid.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  // A leftover scratch directory, as a killed run leaves it, which the loader is expected to
  // remove (checked by the is_empty test below).
  fs::create_directories(tmp.path + "/vusk-bundle-Killed/bundle");
  const std::string schema = "model_runtime:\n  engines_repo:\n" + Ref("r.io", "eng", kD1) +
                             "  gpu_operator_oss_repo:\n" + Ref("r.io", "oss", kD1) + "  gpu_operator_nvaie_repo:\n" +
                             Ref("r.io", "nvaie", kD2);
  auto loader = NewLoader();
  std::string seen_dir, seen_ref;
  mode_t parent_mode = 0;
  bool write_schema = true;
  // The fake pull records the reference and directory it was given and the mode of the directory's
  // parent. It then creates the directory and writes schema.yml only while write_schema holds.
  loader->BundlePullFunc = [&](const base::Context&, const std::string& ref,
                               const std::string& dir) -> base::Result<void> {
    seen_ref = ref;
    seen_dir = dir;
    struct stat st {};
    stat(fs::path(dir).parent_path().c_str(), &st);
    // & 07777 keeps the permission bits, including setuid, setgid and sticky, so any extra bit
    // would show.
    parent_mode = st.st_mode & 07777;
    fs::create_directories(dir);
    if (write_schema) std::ofstream(dir + "/schema.yml") << schema;
    return {};
  };
  // The logger writes into an anonymous temporary file, so its first line can be read back below.
  std::FILE* out = std::tmpfile();
  auto ctx = logging::ContextWithLogger(base::Context(), std::make_shared<logging::Logger>("pull-cmd: ", out));
  auto img = bundles::ParseImageReference("src.io/platform/vusk:v1");
  ASSERT_TRUE(img);

  // The store argument is not used on this path; the bundle comes from the fake pull.
  auto refs = loader->LoadBundleRefsFunc(ctx, *img, "ignored-store");
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(seen_ref, "src.io/platform/vusk:v1");
  // The scratch parent is made with mode 0700, named vusk-bundle-*, and placed directly in
  // $TMPDIR. It is gone once loading returns.
  EXPECT_EQ(parent_mode, 0700u);
  EXPECT_THAT(fs::path(seen_dir).parent_path().filename().string(), ::testing::StartsWith("vusk-bundle-"));
  EXPECT_FALSE(fs::exists(fs::path(seen_dir).parent_path()));
  EXPECT_EQ(fs::path(seen_dir).parent_path().parent_path(), tmp.path);
  // Even the leftover vusk-bundle-Killed is gone.
  EXPECT_TRUE(fs::is_empty(tmp.path));
  std::fflush(out);
  std::rewind(out);
  char buf[1024] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, out));
  EXPECT_THAT(buf, HasSubstr(" Loaded bundle refs from VUSK bundle schema.yml: engines=r.io/eng@" + kD1 +
                             ", gpu-oss=r.io/oss@" + kD1 + ", gpu-nvaie=r.io/nvaie@" + kD2 + "\n"));
  std::fclose(out);

  // With no schema.yml written, the stat error names the full path under the pulled directory, and
  // the scratch parent is still removed.
  write_schema = false;
  auto missing = loader->LoadBundleRefsFunc(ctx, *img, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "schema.yml not found in VUSK bundle: stat " + seen_dir + "/schema.yml: no such file or directory");
  EXPECT_FALSE(fs::exists(fs::path(seen_dir).parent_path()));

  // The pull creates its directory and then fails. The error is wrapped, and the directory is
  // removed anyway.
  loader->BundlePullFunc = [&](const base::Context&, const std::string&, const std::string& dir) -> base::Result<void> {
    seen_dir = dir;
    fs::create_directories(dir);
    return base::Fail("denied");
  };
  auto failed = loader->LoadBundleRefsFunc(ctx, *img, "");
  EXPECT_EQ(failed.error().Message(), "failed to pull VUSK bundle for schema inspection: denied");
  EXPECT_FALSE(fs::exists(fs::path(seen_dir).parent_path()));
  // TMPDIR goes back to its former value, or is removed when it was unset.
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(RendererTest, FilesAndModes) {
  TempDir dir;
  // A new file is private; one written again keeps the mode it was given.
  bundles::ModelRuntimeBundles refs{{"r", "eng/x", kD1}, {"r", "gpu/oss", kD1}, {"r", "", kD1}};
  // A newly created metadata file gets mode 0600.
  ASSERT_TRUE(renderer::SavePushMetadata(dir.path, "platform/vusk", refs));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/" + renderer::kPushMetadataFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Longer old content and mode 0644. The second save must truncate the file and keep that mode.
  dir.Write(renderer::kPushMetadataFile, "old content that is longer than the new one\n");
  ::chmod((dir.path + "/" + renderer::kPushMetadataFile).c_str(), 0644);
  ASSERT_TRUE(renderer::SavePushMetadata(dir.path, "platform/vusk", refs));
  ASSERT_EQ(::stat((dir.path + "/" + renderer::kPushMetadataFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only repository paths are written, one line each, with no registry or digest.
  EXPECT_EQ(*base::ReadFile(dir.path + "/" + renderer::kPushMetadataFile),
            "vusk_bundle_repo_path: platform/vusk\nengines_repo_path: eng/x\ngpu_operator_oss_repo_path: gpu/oss\n");

  auto md = renderer::LoadPushMetadata(dir.path);
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->VUSKBundleRepoPath, "platform/vusk");
  EXPECT_EQ(md->GPUOperatorOSSRepoPath, "gpu/oss");
  EXPECT_EQ(md->GPUOperatorNVAIERepoPath, "");

  // Unknown keys are ignored, a quoted "true" reads as the text true, and an absent key reads as
  // empty.
  dir.Write(renderer::kPushMetadataFile, "unknown: 1\nengines_repo_path: \"true\"\n");
  md = renderer::LoadPushMetadata(dir.path);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->EnginesRepoPath, "true");
  EXPECT_EQ(md->VUSKBundleRepoPath, "");

  // PushMetadata fields in order: bundle, engines, OSS and NVAIE paths. Each non-empty GPU or
  // engines path gets a registry entry set to the destination. An empty Ubuntu repo list leaves
  // out the nvidia section.
  renderer::PushMetadata both{"p", "e", "o", "n"};
  ASSERT_TRUE(renderer::CreateYamlServiceConfig(base::Context(), dir.path, "dst:5000/pre", "", both));
  EXPECT_EQ(*base::ReadFile(dir.path + "/" + renderer::kServiceConfigFile),
            "model_runtime:\n  engines_repo:\n    registry: dst:5000/pre\n  gpu_operator_oss_repo:\n    registry: "
            "dst:5000/pre\n  gpu_operator_nvaie_repo:\n    registry: dst:5000/pre\n");
  renderer::PushMetadata engines_only{"p", "e", "", ""};
  // With only the engines path, only engines_repo appears. The value yes is written in quotes, so
  // it stays a string for YAML readers that take yes as a boolean.
  ASSERT_TRUE(renderer::CreateYamlServiceConfig(base::Context(), dir.path, "d", "yes", engines_only));
  EXPECT_EQ(*base::ReadFile(dir.path + "/" + renderer::kServiceConfigFile),
            "model_runtime:\n  engines_repo:\n    registry: d\nnvidia:\n  gpuOperator:\n    ubuntuRepoList: \"yes\"\n");
  // The service configuration file also gets mode 0600.
  ASSERT_EQ(::stat((dir.path + "/" + renderer::kServiceConfigFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace amt::config
