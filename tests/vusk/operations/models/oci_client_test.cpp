#include "vusk/operations/models/oci_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"
#include "lib/oci/copy.h"
#include "lib/oci/file_store.h"
#include "lib/oci/registry.h"
#include "peer.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/progress.h"
#include "vusk/operations/models/push_source_target.h"

namespace vusk::operations::models {
namespace {

using ::testing::HasSubstr;
using testing::MakeTree;
using ::testing::StartsWith;
using testing::TempDir;
using testpeer::Registry;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root`: kind, mode and content or link target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    lstat(it->path().c_str(), &st);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
    } else {
      out[rel] = std::string("file ") + mode + " " + ReadAll(it->path());
    }
  }
  return out;
}

// Blob uploads the registry accepted.
int Uploads(const Registry& reg) {
  int n = 0;
  for (const auto& line : base::Split(reg.registry.Output(), "\n")) {
    if (line.find("http.request.method=POST") != std::string::npos &&
        line.find("http.response.status=202") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

class OciClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("DOCKER_CONFIG", (home_ / "docker").c_str(), 1);
    config::ResetConfigFilePathForTesting();
  }
  void StartRegistry(Registry::Mode mode) {
    auto r = Registry::Start(mode);
    ASSERT_TRUE(r) << r.error().Message();
    reg_ = std::move(*r);
    ASSERT_TRUE(config::SetRepoNoTLS(reg_->host, true));
  }
  ModelStore Store() const { return ModelStore{reg_->host, "proj"}; }
  OciClient Client(const std::string& tag, const std::string& digest = "", bool login = true) {
    auto c = NewOciClient(Store(), "org/llm", tag, digest, login ? reg_->user : "", login ? reg_->password : "");
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  // A model with weights, a config, two files of one content, an empty
  // directory and links to a file and a directory. (File modes are not part
  // of the artifact: pulled files get the default mode.)
  void MakeModel(const std::string& dir) {
    MakeTree(dir, {{"config.json", "{\"arch\": \"x\"}"},
                   {"model.safetensors", std::string(300000, 'w')},
                   {"tok/vocab.txt", "same"},
                   {"tok/copy.txt", "same"},
                   {"empty/", ""},
                   {"run.sh", "#!/bin/sh\n"},
                   {"tok/link@vocab.txt", ""},
                   {"weights@model.safetensors", ""},
                   {"dirlink@tok", ""}});
    chmod((dir + "/empty").c_str(), 0750);
  }

  TempDir home_;
  std::unique_ptr<Registry> reg_;
  base::Context ctx_;
};

class OciClientModes : public OciClientTest, public ::testing::WithParamInterface<Registry::Mode> {};

TEST_P(OciClientModes, PushPullRepushDelete) {
  StartRegistry(GetParam());
  TempDir model, out;
  MakeModel(model.path());
  auto client = Client("v1");
  auto pushed = client.PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->media_type, oci::kMediaTypeImageManifest);
  int uploads = Uploads(*reg_);
  // config, three distinct files plus run.sh, the empty directory, the links
  EXPECT_EQ(uploads, 7);

  auto again = Client("v1").PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->digest, pushed->digest);
  EXPECT_EQ(Uploads(*reg_), uploads);

  std::vector<std::string> warnings;
  auto pulled = Client("v1").PullToLocalDir(ctx_, out.path(), [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->digest, pushed->digest);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(Snapshot(out.path()), Snapshot(model.path()));

  auto deleted = Client("v1").DeleteModelRevision(ctx_);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->digest, pushed->digest);
  auto gone = Client("v1").GetManifest(ctx_);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), StartsWith("manifest not found in registry: v1"));
}

std::string ModeName(const ::testing::TestParamInfo<Registry::Mode>& info) {
  static const char* const names[] = {"anonymous", "basic", "token"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Modes, OciClientModes,
                         ::testing::Values(Registry::kAnonymous, Registry::kBasic, Registry::kToken), ModeName);

TEST_F(OciClientTest, UntaggedPushAndExactManifestBytes) {
  StartRegistry(Registry::kAnonymous);
  TempDir model;
  MakeModel(model.path());
  auto pushed = Client("").PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  auto source = copySource(ctx_, "org/llm", model.path(), {}, false, kNativeFormatVersion);
  ASSERT_TRUE(source);
  EXPECT_EQ(pushed->digest, source->manifest_digest);

  auto inspect = testpeer::Run({"skopeo", "inspect", "--raw", "--tls-verify=false",
                                "docker://" + reg_->host + "/proj/org/llm@" + pushed->digest});
  ASSERT_EQ(inspect.status, 0) << inspect.output;
  EXPECT_EQ(inspect.output, source->target->manifestJSON());

  // No tag at all: the registry knows no tag list for the repository.
  auto tags = testpeer::Run({"skopeo", "list-tags", "--tls-verify=false", "docker://" + reg_->host + "/proj/org/llm"});
  EXPECT_THAT(tags.output, ::testing::AnyOf(HasSubstr("404 (Not Found)"), ::testing::ContainsRegex("\"Tags\": \\[\\s*\\]")));
  auto by_digest = Client("", pushed->digest).GetManifest(ctx_);
  ASSERT_TRUE(by_digest) << by_digest.error().Message();
  EXPECT_EQ(by_digest->annotations.at(kModelNameAnnotation), "org/llm");
}

TEST_F(OciClientTest, CredentialsFromFileThenDockerStore) {
  StartRegistry(Registry::kBasic);
  TempDir model;
  MakeModel(model.path());
  auto push = [&] {
    return Client("v1", "", /*login=*/false).PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  };
  auto anonymous = push();
  ASSERT_FALSE(anonymous);
  EXPECT_THAT(anonymous.error().Message(), StartsWith("pushing: "));
  EXPECT_THAT(anonymous.error().Message(), HasSubstr("credential required"));

  testing::WriteFile(home_ / "docker/config.json", "{\"auths\":{\"" + reg_->host + "\":{\"auth\":\"" +
                                                       oci::Base64Encode(reg_->user + ":" + reg_->password) + "\"}}}");
  auto from_docker = push();
  EXPECT_TRUE(from_docker) << from_docker.error().Message();

  // The credentials file comes first: wrong ones there are used, and fail.
  ASSERT_TRUE(config::SetRepoCredentials(reg_->host, reg_->user, "wrong"));
  auto from_file = push();
  ASSERT_FALSE(from_file);
  EXPECT_THAT(from_file.error().Message(), HasSubstr("401"));
  ASSERT_TRUE(config::SetRepoCredentials(reg_->host, reg_->user, reg_->password));
  EXPECT_TRUE(push());

  testing::WriteFile(home_ / "docker/config.json", "not json");
  ASSERT_TRUE(config::ClearRepoCredentials(reg_->host));
  ASSERT_TRUE(config::SetRepoNoTLS(reg_->host, true));
  auto broken = push();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              HasSubstr("no credentials provided and failed to read docker credential store: "));
}

TEST_F(OciClientTest, AStoredIdentityTokenIsExchangedAsThisProgram) {
  StartRegistry(Registry::kToken);
  TempDir model;
  MakeModel(model.path());
  testing::WriteFile(home_ / "docker/config.json",
                     "{\"auths\":{\"" + reg_->host + "\":{\"identitytoken\":\"refresh-" + reg_->user + "\"}}}");
  auto pushed = Client("v1", "", /*login=*/false).PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(reg_->RefreshClientId(), "vusk");
}

TEST_F(OciClientTest, ConstructionChecks) {
  StartRegistry(Registry::kAnonymous);
  std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string name, tag, digest, error, reference;
  } cases[] = {
      {"Llama3", "", "", "model name must not contain uppercase letters", ""},
      {"llama3:8b", "", "", "model name must be a valid OCI repository name (cannot contain tag or digest)", ""},
      {"llama3@" + digest, "", "", "model name must be a valid OCI repository name (cannot contain tag or digest)", ""},
      {"a..b", "", "", "model name must be a valid OCI repository name (cannot contain tag or digest)", ""},
      {"a--b", "", "", "", "/proj/a--b"},
      {"meta-llama/llama-3-8b-instruct", "v1", "", "", "/proj/meta-llama/llama-3-8b-instruct:v1"},
      {"m", std::string(128, 't'), "", "", "/proj/m:" + std::string(128, 't')},
      {"m", std::string(129, 't'), "", "tag must be a valid OCI tag", ""},
      {"m", ".v1", "", "tag must be a valid OCI tag", ""},
      {"m", "-v1", "", "tag must be a valid OCI tag", ""},
      {"m", "v1", "sha256:bad", "", "/proj/m:v1"},
      {"m", "", digest, "", "/proj/m@" + digest},
      {"m", "", "sha256:abc", "parsing OCI reference " + reg_->host + "/proj/m@sha256:abc: ", ""},
      {"m", "", "", "", "/proj/m"},
  };
  for (const auto& c : cases) {
    auto client = NewOciClient(Store(), c.name, c.tag, c.digest, "", "");
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
      EXPECT_EQ(client->RemoteReference().String(), reg_->host + c.reference);
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_THAT(client.error().Message(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST_F(OciClientTest, PushAndPullRefusals) {
  StartRegistry(Registry::kAnonymous);
  TempDir model, out;
  MakeModel(model.path());
  std::string digest = "sha256:" + std::string(64, 'a');
  auto by_digest = Client("", digest).PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  ASSERT_FALSE(by_digest);
  EXPECT_THAT(by_digest.error().Message(), StartsWith("remote reference cannot be a digest: "));

  auto bad_format = Client("v1").PushFromLocalDir(ctx_, model.path(), {}, false, "v9.0.0");
  ASSERT_FALSE(bad_format);
  EXPECT_THAT(bad_format.error().Message(), StartsWith("failed to create copy source: "));

  auto warn = [](const std::string&) {};
  auto missing = Client("v1").PullToLocalDir(ctx_, out / "missing", warn);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));

  testing::WriteFile(out / ".hidden", "");
  auto nonempty = Client("v1").PullToLocalDir(ctx_, out.path(), warn);
  ASSERT_FALSE(nonempty);
  EXPECT_EQ(nonempty.error().Message(), "refusing to pull into non-empty directory " + out.path());

  EXPECT_THROW((void)Client("v1").PullToLocalDir(ctx_, out.path(), nullptr), std::logic_error);
}

// Bars go to the given output: one per transferred blob, none for content
// the registry already holds.
TEST_F(OciClientTest, TrackedTargetDrawsTransferredBlobsOnly) {
  StartRegistry(Registry::kAnonymous);
  TempDir model;
  MakeModel(model.path());
  auto client = Client("v1");
  auto source = copySource(ctx_, "org/llm", model.path(), {}, false, kNativeFormatVersion);
  ASSERT_TRUE(source);
  auto copy = [&](std::ostringstream& out) {
    auto tracked = newTrackedTarget(*client.remote, out);
    auto ok = oci::Copy(ctx_, *source->target, source->reference, *tracked, "v1");
    tracked->stopReporting();
    return ok;
  };
  std::ostringstream first, second;
  ASSERT_TRUE(copy(first));
  EXPECT_THAT(first.str(), HasSubstr("model.safetensors"));
  EXPECT_THAT(first.str(), HasSubstr("tok/copy.txt"));
  EXPECT_THAT(first.str(), HasSubstr("100 %"));
  ASSERT_TRUE(copy(second));
  EXPECT_THAT(second.str(), ::testing::Not(HasSubstr("model.safetensors")));
  EXPECT_THAT(second.str(), HasSubstr(source->manifest_digest.substr(source->manifest_digest.size() - 27)));
}

// A blob whose stored bytes went bad in the middle, large enough to be
// received, hashed and written by separate threads: the pull fails on its
// digest and the file never appears under its name (nor under any other);
// what did land is exactly what was pushed.
TEST_F(OciClientTest, BlobCorruptedMidStreamNeverLands) {
  StartRegistry(Registry::kAnonymous);
  TempDir model, out;
  std::string weights(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 7 + i / 4096);
  MakeTree(model.path(), {{"config.json", "{}"}, {"model.safetensors", weights}});
  ASSERT_TRUE(Client("v1").PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion));
  std::string hex = crypto::Sha256Hex(weights);
  std::string stored =
      reg_->dir->path() + "/data/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
  {
    std::fstream f(stored, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << stored;
    f.seekp(static_cast<std::streamoff>(weights.size() / 2));
    f.put(static_cast<char>(weights[weights.size() / 2] ^ 0x20));
  }
  auto pulled = Client("v1").PullToLocalDir(ctx_, out.path(), [](const std::string&) {});
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().Message(), StartsWith("pulling: "));
  EXPECT_THAT(pulled.error().Message(), HasSubstr("content digest mismatch: expected sha256:" + hex));
  auto landed = Snapshot(out.path());
  EXPECT_FALSE(landed.contains("model.safetensors"));
  auto pushed = Snapshot(model.path());
  for (const auto& [path, entry] : landed) EXPECT_EQ(entry, pushed[path]) << path;
}

// Pulled blobs get their bars as they arrive, each drawn to its end.
TEST_F(OciClientTest, TrackedSourceCountsEveryFetchedByte) {
  StartRegistry(Registry::kAnonymous);
  TempDir model, out;
  MakeTree(model.path(), {{"config.json", "{}"}, {"model.safetensors", std::string(3 << 20, 'w')}});
  auto client = Client("v1");
  ASSERT_TRUE(client.PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion));
  auto store = oci::FileStore::Open(out.path());
  ASSERT_TRUE(store);
  std::ostringstream shown;
  auto tracked = newTrackedSource(*client.remote, shown);
  auto ok = oci::Copy(ctx_, *tracked, "v1", **store, "");
  tracked->stopReporting();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(shown.str(), HasSubstr("model.safetensors             :3.00 MiB / 3.00 MiB"));
  EXPECT_THAT(shown.str(), HasSubstr("100 %"));
  EXPECT_EQ(ReadAll(out / "model.safetensors"), std::string(3 << 20, 'w'));
}

// Standard output is a file here: spinners are written, bars are not.
TEST_F(OciClientTest, NoBarsOffACharacterDevice) {
  StartRegistry(Registry::kAnonymous);
  TempDir model;
  MakeModel(model.path());
  std::string captured = home_ / "stdout";
  std::cout.flush();
  int saved = dup(1);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  auto client = Client("v1");
  auto pushed = client.PushFromLocalDir(ctx_, model.path(), {}, false, kNativeFormatVersion);
  std::cout.flush();
  dup2(saved, 1);
  close(saved);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_TRUE(client.disableProgressBar);
  std::string text = ReadAll(captured);
  EXPECT_THAT(text, HasSubstr("Preparing model org/llm from " + model.path() + " "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("model.safetensors")));
}

}  // namespace
}  // namespace vusk::operations::models
