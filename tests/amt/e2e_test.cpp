// `vusk amt pull` and `vusk amt push` run as a user runs them, against real
// registries holding fixture bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <filesystem>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "fixture.h"
#include "lib/archive/tar.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"
#include "tests/fixtures/process/process.h"

// The test's own environment, scanned in Options for registry credentials.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testpeer::Registry;

// Returns the permission bits, special bits included. A failed stat gives 0, which never equals an
// expected mode such as 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists a repository's tags with skopeo over plain HTTP. A failed run or JSON without a Tags array
// gives an empty set, after the status check has recorded the failure.
std::set<std::string> Tags(const std::string& repo) {
  auto r = testpeer::Run({"skopeo", "list-tags", "--tls-verify=false", "docker://" + repo});
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> out;
  if (auto v = json::Parse(r.output); v && v->Find("Tags") && v->Find("Tags")->IsArray()) {
    for (const auto& t : v->Find("Tags")->AsArray()) out.insert(t.AsString());
  }
  return out;
}

// A home, a working directory and a temporary directory of the run's own.
class AmtTest : public ::testing::Test {
 protected:
  // With umask 022, new directories come out 0755, which the pull test expects of the store and
  // its parent.
  void SetUp() override {
    ::umask(022);
    root_ = tmp_.path();
    for (const char* d : {"home", "work", "tmp"}) fs::create_directories(root_ + "/" + d);
  }

  // Runs the program under test with "amt" in front of the arguments, waits for it to end, and
  // returns its status and both streams.
  e2e::ProcessResult Vusk(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extra_env = {}) {
    return e2e::RunProcess(VUSK_PROGRAM, Amt(args), Options(extra_env));
  }

  static std::vector<std::string> Amt(const std::vector<std::string>& args) {
    std::vector<std::string> full{"amt"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

  // A nullopt value removes that variable from the child's environment. HOME and TMPDIR point into
  // the run's root, so no user configuration is read and every temporary file lands where the
  // tests look.
  e2e::ProcessOptions Options(const std::map<std::string, std::string>& extra_env = {}) const {
    e2e::ProcessOptions o;
    o.env = {{"HOME", root_ + "/home"},
             {"TMPDIR", root_ + "/tmp"},
             {"DOCKER_CONFIG", std::nullopt},
             {"VUSK_FIPS140", std::nullopt},
             {"QEL_CLI_LOG_LEVEL", std::nullopt}};
    // rfind at 0 tests for a prefix. Every IMGPKG_REGISTRY_* variable of the outer environment is
    // removed, so only credentials given through extra_env count.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("IMGPKG_REGISTRY_", 0) == 0) o.env[kv.substr(0, kv.find('='))] = std::nullopt;
    }
    // extra_env is applied last, so it can set back a variable removed above.
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    // Relative paths such as "product.yml" or the default store resolve inside work.
    o.cwd = root_ + "/work";
    return o;
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = root_ + "/work/" + name;
    std::ofstream(path) << text;
    return path;
  }

  testpeer::TempDir tmp_;
  std::string root_;
};

// The messages of the command's log lines; every line must have the
// prefix, the date and the time with microseconds.
std::vector<std::string> Messages(const std::string& out, const std::string& name) {
  // A line that does not match still adds an empty message after the failure is recorded.
  const RE2 line("^" + name + R"(: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)$)");
  std::vector<std::string> msgs;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::string msg;
    EXPECT_TRUE(RE2::FullMatch(l, line, &msg)) << l;
    msgs.push_back(msg);
  }
  return msgs;
}

// Whether `want` appears in `got` in this order (other lines between).
void ExpectInOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // A single pass: the next wanted pattern advances only when a line fully matches it. Lines
  // between are skipped, and a pattern matched out of order is never matched again.
  size_t i = 0;
  for (const auto& g : got) {
    if (i < want.size() && RE2::FullMatch(g, want[i])) ++i;
  }
  // On failure, names the first pattern not reached and prints every message.
  EXPECT_EQ(i, want.size()) << "missing " << (i < want.size() ? want[i] : "") << " in\n" << testing::PrintToString(got);
}

// Wanted lines are regular expressions, so literal text such as hosts with dots goes through this
// first.
std::string Esc(const std::string& s) { return RE2::QuoteMeta(s); }

// The platform bundle with its schema.yml and three model-runtime bundles.
struct Platform {
  fixture::Pushed engine, sig, engines, oss, nvaie, root;
  std::string product;  // the product YAML naming root by tag
};

// With `big_layer`, the platform bundle also lists an image of a layer that
// large, kept in the bundle's own repository; its lock lists `extra` too.
Platform MakePlatform(const Registry& reg, size_t big_layer = 0, const std::vector<std::string>& extra = {}) {
  // root_lock starts with extra and may gain the big image. Everything else always goes into the
  // lock, schema and product built here.
  fixture::Source s(reg);
  Platform p;
  std::vector<std::string> root_lock = extra;
  // The big image lives in platform/vusk itself, beside the bundle, and is listed in the bundle's
  // lock.
  if (big_layer > 0) root_lock.push_back(s.Image("platform/vusk", {fixture::RandomLayer(big_layer, 9)}).Ref());
  p.engine = s.Image("apps/engine", {fixture::RandomLayer(4000, 7)});
  // substr(7) drops "sha256:", giving a tag "sha256-<hex>.sig" beside the engine image in its
  // repository. No bundle's lock lists it.
  p.sig = s.Image("apps/engine", {fixture::RandomLayer(100, 8)}, {}, "sha256-" + p.engine.digest.substr(7) + ".sig");
  // Only the engines bundle locks an image. The two GPU bundles lock nothing and differ only in
  // their values.yml.
  p.engines = s.Bundle("bundles/engines", fixture::Lock({p.engine.Ref()}), {{"engines.yml", "engines: [a]\n"}});
  p.oss = s.Bundle("bundles/gpu-oss", fixture::Lock({}), {{"values.yml", "variant: oss\n"}});
  p.nvaie = s.Bundle("bundles/gpu-nvaie", fixture::Lock({}), {{"values.yml", "variant: nvaie\n"}});
  auto ref = [&](const fixture::Pushed& b, const std::string& path) {
    return "    registry: " + s.host + "\n    repo_path: " + path + "\n    digest: " + b.digest + "\n";
  };
  // schema.yml names each model-runtime bundle by the source host, its repository path and its
  // digest.
  std::string schema = "model_runtime:\n  engines_repo:\n" + ref(p.engines, "bundles/engines") +
                       "  gpu_operator_oss_repo:\n" + ref(p.oss, "bundles/gpu-oss") + "  gpu_operator_nvaie_repo:\n" +
                       ref(p.nvaie, "bundles/gpu-nvaie");
  // The root bundle is tagged v1.2.3 and holds schema.yml and one other file.
  p.root = s.Bundle("platform/vusk", fixture::Lock(root_lock),
                    {{"schema.yml", schema}, {"config/values.yml", "x: 1\n"}}, "v1.2.3");
  // Four-space indentation, comments and a quoted image, so the push's rewrite can be checked byte
  // for byte.
  p.product =
      "# VUSK product\n"
      "apiVersion: v1\n"
      "kind: Product\n"
      "spec:\n"
      "    version: \"1.2.3\"\n"
      "    imgpkgBundle:\n"
      "        # the platform bundle\n"
      "        image: \"" +
      s.host + "/platform/vusk:v1.2.3\"  # pinned\n";
  return p;
}

TEST_F(AmtTest, PullPushAndPullAgainFromTheDestinationAlone) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  auto dst = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(dst) << dst.error().Message();
  // dest carries a "/mirror" prefix, which every pushed repository and every rendered registry
  // must include.
  Platform p = MakePlatform(**src);
  const std::string host = (*src)->host, dest = (*dst)->host + "/mirror";
  const std::string product = Write("product.yml", p.product);
  const std::string store = root_ + "/stores/first";

  // Neither stores nor stores/first exists yet; both are created below.
  auto pull = Vusk({"pull", product, "--local-store", store});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_EQ(pull.err, "");
  const std::string engines_ref = host + "/bundles/engines@" + p.engines.digest;
  const std::string oss_ref = host + "/bundles/gpu-oss@" + p.oss.digest;
  const std::string nvaie_ref = host + "/bundles/gpu-nvaie@" + p.nvaie.digest;
  // The schema comes from a pull into a scratch directory under TMPDIR. Then come the root bundle
  // into vusk.tar and the three bundles by digest into their own tars, each after its download
  // line. "INFO: .*" stands for one line between those two.
  ExpectInOrder(Messages(pull.out, "pull-cmd"),
                {"Pulling bundle \"" + Esc(host) + "/platform/vusk:v1.2.3\" into " + Esc(root_) + "/tmp/vusk-bundle-.*",
                 "Pulled bundle into .*",
                 Esc("Loaded bundle refs from VUSK bundle schema.yml: engines=" + engines_ref + ", gpu-oss=" + oss_ref +
                     ", gpu-nvaie=" + nvaie_ref),
                 Esc("Downloading VUSK bundle \"" + host + "/platform/vusk:v1.2.3\""), "INFO: .*",
                 Esc("Successfully copied VUSK bundle to: " + store + "/vusk.tar"),
                 Esc("Downloading bundle \"" + engines_ref + "\" to " + store + "/engines-repo.tar"),
                 Esc("Successfully copied bundle to: " + store + "/engines-repo.tar"),
                 Esc("Downloading bundle \"" + oss_ref + "\" to " + store + "/gpu-operator-oss.tar"),
                 Esc("Successfully copied bundle to: " + store + "/gpu-operator-oss.tar"),
                 Esc("Downloading bundle \"" + nvaie_ref + "\" to " + store + "/gpu-operator-nvaie.tar"),
                 Esc("Successfully copied bundle to: " + store + "/gpu-operator-nvaie.tar"),
                 Esc("Successfully pulled VUSK artifacts to " + store)});

  EXPECT_EQ(Mode(store), 0755u);
  EXPECT_EQ(Mode(root_ + "/stores"), 0755u);
  // input-vusk.yml is a byte-for-byte copy of the product file, with mode 0600.
  EXPECT_EQ(fixture::Slurp(store + "/input-vusk.yml"), p.product);
  EXPECT_EQ(Mode(store + "/input-vusk.yml"), 0600u);
  // The metadata records the repository path of all four bundles, with no registry.
  EXPECT_EQ(fixture::Slurp(store + "/push-metadata.yaml"),
            "vusk_bundle_repo_path: platform/vusk\n"
            "engines_repo_path: bundles/engines\n"
            "gpu_operator_oss_repo_path: bundles/gpu-oss\n"
            "gpu_operator_nvaie_repo_path: bundles/gpu-nvaie\n");
  EXPECT_EQ(Mode(store + "/push-metadata.yaml"), 0600u);
  // More than 1024 bytes, the size of an empty tar's two end blocks, so each tar holds at least
  // one entry.
  for (const char* tar : {"vusk.tar", "engines-repo.tar", "gpu-operator-oss.tar", "gpu-operator-nvaie.tar"}) {
    EXPECT_GT(fs::file_size(store + "/" + tar), 1024u) << tar;
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "the schema's temporary directory stays behind";
  EXPECT_EQ(fixture::Slurp(product), p.product);

  // The push takes the destination and the store, and the Ubuntu repo list goes into the service
  // configuration.
  auto push = Vusk({"push", dest, "--local-store", store, "--ubuntu-repo-list", "http://mirror.local/ubuntu"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_EQ(push.err, "");
  std::vector<std::string> want;
  // Each tar goes to dest plus the repository path from push-metadata.yaml, in this order, with a
  // start and a success line each.
  for (auto [tar, repo] :
       std::vector<std::pair<std::string, std::string>>{{"vusk.tar", "platform/vusk"},
                                                        {"engines-repo.tar", "bundles/engines"},
                                                        {"gpu-operator-oss.tar", "bundles/gpu-oss"},
                                                        {"gpu-operator-nvaie.tar", "bundles/gpu-nvaie"}}) {
    want.push_back(Esc("Pushing bundle " + tar + " to " + dest + "/" + repo));
    want.push_back(Esc("Successfully pushed bundle " + tar + " to " + dest + "/" + repo));
  }
  want.push_back(Esc("Service configuration YAML file '" + store + "/yaml-svc-cfg.yaml' created successfully."));
  want.push_back(Esc("Replaced imgpkgBundle.image in vusk.yml with: " + dest + "/platform/vusk:v1.2.3"));
  want.push_back(Esc("Successfully pushed VUSK artifacts to " + dest));
  ExpectInOrder(Messages(push.out, "push-cmd"), want);

  // All three registries are set to dest, mirror prefix included. The URL is written without
  // quotes.
  EXPECT_EQ(fixture::Slurp(store + "/yaml-svc-cfg.yaml"),
            "model_runtime:\n"
            "  engines_repo:\n"
            "    registry: " +
                dest +
                "\n"
                "  gpu_operator_oss_repo:\n"
                "    registry: " +
                dest +
                "\n"
                "  gpu_operator_nvaie_repo:\n"
                "    registry: " +
                dest +
                "\n"
                "nvidia:\n"
                "  gpuOperator:\n"
                "    ubuntuRepoList: http://mirror.local/ubuntu\n");
  // The product with its registry swapped for dest and its indentation cut from four spaces to
  // two. Its quotes, comments and version line are kept.
  EXPECT_EQ(fixture::Slurp(store + "/vusk.yml"),
            "# VUSK product\n"
            "apiVersion: v1\n"
            "kind: Product\n"
            "spec:\n"
            "  version: \"1.2.3\"\n"
            "  imgpkgBundle:\n"
            "    # the platform bundle\n"
            "    image: \"" +
                dest + "/platform/vusk:v1.2.3\"  # pinned\n");
  EXPECT_EQ(Mode(store + "/yaml-svc-cfg.yaml"), 0600u);
  EXPECT_EQ(Mode(store + "/vusk.yml"), 0600u);
  EXPECT_EQ(fixture::Slurp(store + "/input-vusk.yml"), p.product);

  // The engines repository receives the lock's image under its "sha256-<hex>.imgpkg" tag. The .sig
  // tag is copied from beside it too, although no lock lists it.
  EXPECT_TRUE(Tags(dest + "/platform/vusk").contains("v1.2.3"));
  auto engine_tags = Tags(dest + "/bundles/engines");
  EXPECT_TRUE(engine_tags.contains("sha256-" + p.engine.digest.substr(7) + ".imgpkg"));
  EXPECT_TRUE(engine_tags.contains("sha256-" + p.engine.digest.substr(7) + ".sig"));

  // Across the air gap: the source is gone, the destination has everything.
  src->reset();
  // src->reset() stops the source registry. The second pull reads the pushed vusk.yml, which names
  // dest. The override flags send the schema's engines and GPU references, which still name the
  // source host, to dest as well.
  const std::string again = root_ + "/stores/again";
  auto pull2 = Vusk({"pull", store + "/vusk.yml", "--local-store", again, "--engines-registry", dest,
                     "--gpu-operator-registry", dest});
  ASSERT_EQ(pull2.status, 0) << pull2.out << pull2.err;
  ExpectInOrder(Messages(pull2.out, "pull-cmd"),
                {Esc("Overriding engines registry to: " + dest), Esc("Overriding GPU operator registry to: " + dest),
                 Esc("Downloading bundle \"" + dest + "/bundles/engines@" + p.engines.digest + "\" to " + again +
                     "/engines-repo.tar"),
                 Esc("Successfully pulled VUSK artifacts to " + again)});
  for (const char* tar : {"vusk.tar", "engines-repo.tar", "gpu-operator-oss.tar", "gpu-operator-nvaie.tar"}) {
    EXPECT_TRUE(fs::exists(again + "/" + tar)) << tar;
  }
  // The host of the rewritten reference is the registry; the prefix joins the repository path.
  EXPECT_THAT(
      fixture::Slurp(again + "/push-metadata.yaml"),
      ::testing::StartsWith("vusk_bundle_repo_path: mirror/platform/vusk\nengines_repo_path: bundles/engines\n"));
}

// Both variants are tried in their own store against one destination.
TEST_F(AmtTest, GpuOperatorVariants) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  auto dst = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(dst) << dst.error().Message();
  Platform p = MakePlatform(**src);
  const std::string product = Write("product.yml", p.product);
  struct Case {
    std::string variant, present, absent;
  };
  // Pulling one variant downloads only its tar, yet the metadata still records both GPU paths.
  for (const Case& c : {Case{"oss", "gpu-operator-oss.tar", "gpu-operator-nvaie.tar"},
                        Case{"nvaie", "gpu-operator-nvaie.tar", "gpu-operator-oss.tar"}}) {
    SCOPED_TRACE(c.variant);
    const std::string store = root_ + "/" + c.variant;
    auto pull = Vusk({"pull", product, "--local-store", store, "--gpu-operator-variant", c.variant});
    ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
    EXPECT_TRUE(fs::exists(store + "/" + c.present));
    EXPECT_FALSE(fs::exists(store + "/" + c.absent));
    EXPECT_THAT(fixture::Slurp(store + "/push-metadata.yaml"),
                HasSubstr("gpu_operator_oss_repo_path: bundles/gpu-oss\n"
                          "gpu_operator_nvaie_repo_path: bundles/gpu-nvaie\n"));

    const std::string dest = (*dst)->host + "/" + c.variant;
    auto push = Vusk({"push", dest, "--local-store", store});
    ASSERT_EQ(push.status, 0) << push.out << push.err;
    // The push skips the absent tar with a log line and still succeeds.
    ExpectInOrder(Messages(push.out, "push-cmd"), {Esc("skipping push of " + c.absent + ": not found in local store"),
                                                   Esc("Successfully pushed VUSK artifacts to " + dest)});
    // The service configuration still names both GPU repositories, since both paths are in the
    // metadata. Without --ubuntu-repo-list there is no nvidia section.
    std::string svc = fixture::Slurp(store + "/yaml-svc-cfg.yaml");
    EXPECT_THAT(svc, HasSubstr("  gpu_operator_oss_repo:\n    registry: " + dest + "\n"));
    EXPECT_THAT(svc, HasSubstr("  gpu_operator_nvaie_repo:\n    registry: " + dest + "\n"));
    EXPECT_THAT(svc, Not(HasSubstr("nvidia")));
  }
}

// A registry that requires a token exchange. The _0 suffix pairs the host with its identity token.
TEST_F(AmtTest, AnIdentityTokenIsExchangedAsThisProgram) {
  auto src = Registry::Start(Registry::kToken);
  ASSERT_TRUE(src) << src.error().Message();
  Platform p = MakePlatform(**src);
  const std::string product = Write("product.yml", p.product);
  auto pull = Vusk(
      {"pull", product, "--local-store", root_ + "/store"},
      {{"IMGPKG_REGISTRY_HOSTNAME_0", (*src)->host}, {"IMGPKG_REGISTRY_IDENTITY_TOKEN_0", "refresh-" + (*src)->user}});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  // The client id that the registry saw in the refresh-token exchange.
  EXPECT_EQ((*src)->RefreshClientId(), "vusk");
}

TEST_F(AmtTest, ErrorsBeforeAnyRegistry) {
  const std::string file = Write("not-a-dir", "x");
  const std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  const std::string no_tar = root_ + "/no-tar";
  fs::create_directories(no_tar);
  std::ofstream(no_tar + "/push-metadata.yaml") << "vusk_bundle_repo_path: platform/vusk\n";
  const std::string missing = root_ + "/missing";
  // Port 9 on localhost is never contacted, since every case fails while checking its arguments or
  // the store.
  const std::string dest = "127.0.0.1:9/mirror";  // never reached
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The variant is case sensitive, and an invalid one is refused before the store is created. A
  // missing product file fails after the store directory was made. Push checks, in order: the
  // store exists, it is a directory, its metadata is readable, and vusk.tar is there.
  const Case cases[] = {
      {{"pull", "product.yml", "--gpu-operator-variant", "Both", "--local-store", root_ + "/refused"},
       "Error: invalid --gpu-operator-variant \"Both\": must be \"oss\", \"nvaie\", or \"both\"\n"},
      {{"pull", "absent.yml", "--local-store", root_ + "/made"},
       "Error: failed to pull VUSK artifacts: failed to get VUSK bundle info: open absent.yml: no such file or "
       "directory\n"},
      {{"push", dest, "--local-store", missing},
       "Error: failed to push images: " + missing + ", local store not found: " + missing + "\n"},
      {{"push", dest, "--local-store", file},
       "Error: failed to push images: " + file + ", local store not found (not a directory): " + file + "\n"},
      {{"push", dest, "--local-store", empty},
       "Error: failed to push images: " + empty + ", failed to load push metadata: open " + empty +
           "/push-metadata.yaml: no such file or directory\n"},
      {{"push", dest, "--local-store", no_tar},
       "Error: failed to push images: " + no_tar + ", failed to push VUSK bundle: bundle tar not found: stat " +
           no_tar + "/vusk.tar: no such file or directory\n"},
  };
  // Every case ends with status 1, an exact message on stderr and nothing on stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Vusk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(root_ + "/refused"));
  EXPECT_TRUE(fs::is_directory(root_ + "/made"));
  // The default store is ./vusk-store.
  auto r = Vusk({"push", dest});
  // Without --local-store the store is the relative vusk-store, which work does not hold.
  EXPECT_EQ(r.err, "Error: failed to push images: vusk-store, local store not found: vusk-store\n");
}

// Every entry of a bundle tar file, in order.
std::vector<std::pair<std::string, std::string>> TarEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  // O_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  archive::FileReader file(fd);
  archive::TarReader tar(file);
  for (;;) {
    auto e = tar.Next();
    EXPECT_TRUE(e) << e.error().Message();
    // Stops at the end, when Next gives no entry, or at the first error.
    if (!e || !*e) break;
    // Each entry's content is capped at 1 GiB (1 << 30 bytes).
    auto content = archive::ReadEntryContent(tar, **e, int64_t{1} << 30);
    EXPECT_TRUE(content);
    out.emplace_back((*e)->name, content.value_or(""));
  }
  ::close(fd);
  return out;
}

// Builds a tar in memory, each entry mode 0644 with its exact size. Close writes the end blocks.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive::StringWriter sink(out);
  archive::TarWriter tw(sink);
  for (const auto& [name, content] : entries) {
    EXPECT_TRUE(tw.WriteHeader({.name = name, .mode = 0644, .size = static_cast<int64_t>(content.size())}));
    EXPECT_TRUE(tw.Write(content));
  }
  EXPECT_TRUE(tw.Close());
  return out;
}

// A missing text records a failure and returns the text unchanged.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Name and size of every file of a directory.
std::map<std::string, uintmax_t> Listing(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = e.file_size();
  return out;
}

// A bundle tar file altered where an attacker with the file would alter it:
// each push ends with status 1 before the destination receives anything.
TEST_F(AmtTest, PushRefusesCraftedBundleTars) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  auto dst = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(dst) << dst.error().Message();
  Platform p = MakePlatform(**src);
  const std::string good_store = root_ + "/good";
  auto pull = Vusk({"pull", Write("product.yml", p.product), "--local-store", good_store});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  // Every case edits or surrounds these entries of a good vusk.tar, whose first entry is
  // manifest.json.
  const auto entries = TarEntries(good_store + "/vusk.tar");
  ASSERT_FALSE(entries.empty());
  ASSERT_EQ(entries[0].first, "manifest.json");
  // Changes only manifest.json's content and rebuilds the tar with the other entries as they were.
  auto with_manifest = [&](std::function<std::string(std::string)> edit) {
    auto e = entries;
    e[0].second = edit(e[0].second);
    return TarOf(e);
  };
  // The JSON text that the edits find and replace.
  const std::string docker_manifest = "\"MediaType\":\"application/vnd.docker.distribution.manifest.v2+json\"";
  // An entry whose base-256 size is near the largest number, with another
  // manifest.json inside "its content".
  std::string smuggled = TarOf({{"big", ""}}).substr(0, 512);
  // The ustar size field: 12 bytes at offset 124.
  smuggled.replace(124, 12, std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12));
  // The tar format computes the checksum with its 8-byte field at offset 148 filled with spaces,
  // so the field is cleared before every header byte is summed.
  std::fill_n(smuggled.begin() + 148, 8, ' ');
  int64_t sum = 0;
  for (unsigned char ch : smuggled) sum += ch;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llo", static_cast<long long>(sum));
  // The sum goes back as six octal digits and a NUL, leaving the eighth byte a space.
  smuggled.replace(148, 7, std::string(digits, 6) + '\0');
  // After the header come a tar whose manifest.json claims a text/plain media type and then the
  // whole good tar. The push must refuse the declared size of big.
  smuggled = smuggled + with_manifest([&](std::string m) {
               return ReplaceFirst(m, docker_manifest, "\"MediaType\":\"text/plain\"");
             });
  smuggled += TarOf(entries);

  // error is a part of the message expected. For "every descriptor twice", manifest.json is a JSON
  // array: dropping its last byte "]", adding "," and appending it without its first byte "["
  // lists each element twice.
  struct Case {
    std::string name, tar, error;
  } cases[] = {
      {"media type with a second line", with_manifest([&](std::string m) {
         // A CR LF with a header-like line inside the media type.
         return ReplaceFirst(
             m, docker_manifest,
             "\"MediaType\":\"application/vnd.docker.distribution.manifest.v2+json\\r\\nX-Injected: yes\"");
       }),
       "image MediaType \"application/vnd.docker.distribution.manifest.v2+json\\r\\nX-Injected: yes\" is not a media "
       "type"},
      {"a Docker image recorded as an OCI one", with_manifest([&](std::string m) {
         return ReplaceFirst(m, docker_manifest, "\"MediaType\":\"application/vnd.oci.image.manifest.v1+json\"");
       }),
       "is recorded as \"application/vnd.oci.image.manifest.v1+json\", but its body is "
       "\"application/vnd.docker.distribution.manifest.v2+json\""},
      {"nesting", with_manifest([](std::string m) {
         // 50,000 nested brackets, past the depth limit of 1000 in the expected message.
         return ReplaceFirst(m, "\"Labels\":{",
                             "\"Deep\":" + std::string(50000, '[') + std::string(50000, ']') + ",\"Labels\":{");
       }),
       "reading manifest.json: exceeds maximum nesting depth of 1000"},
      {"fractional layer size", with_manifest([](std::string m) {
         // Replaces the first Size value, up to the next ',' or '}', with 1.9.
         auto at = m.find("\"Size\":");
         return m.substr(0, at) + "\"Size\":1.9" + m.substr(m.find_first_of(",}", at));
       }),
       "manifest.json: layer without a valid Size"},
      {"smuggled entry", smuggled, "tar: entry \"big\" declares"},
      // Nothing would reach the destination, and yet the push would succeed.
      {"no descriptors", TarOf({{"manifest.json", "[]"}}), "it holds no root bundle, not exactly one"},
      {"a second manifest.json after the first",
       [&] {
         auto e = entries;
         e.emplace_back("manifest.json", "[]");
         return TarOf(e);
       }(),
       "it holds \"manifest.json\" more than once"},
      {"every descriptor twice",
       with_manifest([](std::string m) { return m.substr(0, m.size() - 1) + "," + m.substr(1); }),
       "it holds 2 root bundles, not exactly one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the good store with only vusk.tar replaced.
    const std::string store = root_ + "/crafted";
    fs::remove_all(store);
    fs::copy(good_store, store);
    std::ofstream(store + "/vusk.tar", std::ios::binary | std::ios::trunc) << c.tar;
    auto before = Listing(store);
    auto push = Vusk({"push", (*dst)->host + "/mirror", "--local-store", store});
    EXPECT_EQ(push.status, 1) << push.out << push.err;
    // The failure comes while pushing vusk.tar, the first tar of a push.
    EXPECT_THAT(push.err, ::testing::StartsWith("Error: failed to push images: " + store +
                                                ", failed to push VUSK "
                                                "bundle: failed to push bundle vusk.tar: "));
    EXPECT_THAT(push.err, HasSubstr(c.error));
    // The failed push left every file of the store as it was.
    EXPECT_EQ(Listing(store), before) << "the store changed";
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  }
  // The destination never received a manifest.
  auto catalog = testpeer::Run({"curl", "-s", (*dst)->Url() + "/v2/_catalog"});
  // The destination's catalog lists no repository at all.
  EXPECT_EQ(catalog.output, "{\"repositories\":[]}\n");
}

// A destination reached over HTTPS that answers as an attacker would, through
// registry_front.py before a real registry: an upload location that leads to
// plain HTTP is refused before the password or a layer goes that way, and a
// HEAD that names another blob is no reason to skip an upload (the mirror
// then pulls from the registry alone).
TEST_F(AmtTest, PushToADestinationThatLiesOrDowngradesKeepsSecretsAndContent) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  Platform p = MakePlatform(**src);
  const std::string store = root_ + "/store";
  auto pull = Vusk({"pull", Write("product.yml", p.product), "--local-store", store});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  // A test CA and a server certificate for the front. SSL_CERT_FILE below makes the program trust
  // it.
  auto ca = testpeer::TestCa::Create(root_ + "/ca");
  ASSERT_TRUE(ca) << ca.error().Message();

  // A fresh destination registry per mode, so one mode's upload cannot help the other.
  for (const std::string mode : {"downgrade", "lying-head"}) {
    SCOPED_TRACE(mode);
    auto dst = Registry::Start(Registry::kAnonymous);
    ASSERT_TRUE(dst) << dst.error().Message();
    testpeer::Process front;
    // Start returns the host captured from the front's "listening on" line. The front takes the
    // mode, the real registry's host, the certificate, the key and the credentials it requires.
    auto host = front.Start({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/registry_front.py", mode,
                             (*dst)->host, ca->server_cert, ca->server_key, "user", "s3cret"},
                            {}, "listening on (\\S+)");
    ASSERT_TRUE(host) << host.error().Message();
    // A copy per mode, so the vusk.yml that one push writes does not change the next.
    const std::string pushed = root_ + "/pushed-" + mode;
    fs::copy(store, pushed);
    // The credentials are given for the front's host.
    auto push = Vusk({"push", *host + "/mirror", "--local-store", pushed}, {{"SSL_CERT_FILE", ca->ca_cert},
                                                                            {"IMGPKG_REGISTRY_HOSTNAME", *host},
                                                                            {"IMGPKG_REGISTRY_USERNAME", "user"},
                                                                            {"IMGPKG_REGISTRY_PASSWORD", "s3cret"}});
    // What the front logged before a last request of ours is all it saw.
    testpeer::Run({"curl", "-sk", "--noproxy", "*", "-o", "/dev/null", "https://" + *host + "/end-of-log"});
    // curl uses -k because it does not trust the test CA. --noproxy "*" makes the marker request
    // go straight to the front.
    std::vector<std::string> plain, uploads;
    // Splits the front's log into plain-HTTP requests and TLS PUTs to upload locations.
    for (const auto& line : base::Split(front.OutputUntil("seen tls GET /end-of-log"), "\n")) {
      if (line.starts_with("seen plain ")) plain.push_back(line);
      if (line.starts_with("seen tls PUT ") && line.find("/blobs/uploads/") != std::string::npos)
        uploads.push_back(line);
    }
    // The only plain requests are the probes that find the front speaking TLS.
    EXPECT_FALSE(plain.empty());
    // Every plain request is exactly "GET /v2/", so nothing else crossed in clear.
    EXPECT_THAT(plain, ::testing::Each(std::string("seen plain GET /v2/ -")));
    // The downgrade must fail, naming the http upload location. No TLS upload PUT happened either.
    if (mode == "downgrade") {
      EXPECT_EQ(push.status, 1) << push.out << push.err;
      EXPECT_THAT(push.err,
                  HasSubstr(": upload location \"http://" + *host + "/v2/mirror/platform/vusk/blobs/uploads/"));
      EXPECT_THAT(push.err, HasSubstr("\" refused: it is plain HTTP, and credentials and content for a registry "
                                      "reached over HTTPS never travel in clear"));
      EXPECT_THAT(uploads, ::testing::IsEmpty());
      continue;
    }
    // With the lying HEAD the push still uploads, so the HEAD's answer did not make it skip a
    // blob.
    ASSERT_EQ(push.status, 0) << push.out << push.err;
    EXPECT_FALSE(uploads.empty());
    // Across the air gap from the registry behind the front, no front at all.
    src->reset();
    // vusk.yml names the front's host. Swapping in the registry's own host lets the next pull go
    // straight to the registry behind the front.
    const std::string vusk_yml = pushed + "/vusk.yml";
    const std::string rewritten = ReplaceFirst(fixture::Slurp(vusk_yml), *host, (*dst)->host);
    std::ofstream(vusk_yml, std::ios::trunc) << rewritten;
    const std::string dest = (*dst)->host + "/mirror";
    auto again = Vusk({"pull", vusk_yml, "--local-store", root_ + "/again", "--engines-registry", dest,
                       "--gpu-operator-registry", dest});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    // Every blob was fetched and checked against its digest on the way.
    for (const char* tar : {"vusk.tar", "engines-repo.tar", "gpu-operator-oss.tar", "gpu-operator-nvaie.tar"}) {
      // Equal sizes with the first store's tars show that every blob reached the registry behind
      // the front.
      EXPECT_EQ(fs::file_size(root_ + "/again/" + tar), fs::file_size(store + "/" + tar)) << tar;
    }
  }
}

// Bundles made to escape the pull directory, to read a file outside it
// through schema.yml, or to exhaust the stack: status 1, nothing outside
// read or written, the temporary directory gone.
TEST_F(AmtTest, PullRefusesHostileBundles) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  fixture::Source s(**src);
  // The outside file holds a model_runtime key, so a schema.yml read from it would parse, and
  // TOPSECRET could reach the output.
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "model_runtime: TOPSECRET\n";
  // Each link alone stays inside the pull directory (root/tmp/vusk-bundle-*/bundle)
  // by the text of its target; through the first, the second reaches root/outside.
  s.Bundle("hostile/links", fixture::Lock({}),
           {{"x/y/z/s", "", '2', "../../.."},
            {"t", "", '2', "x/y/z/s/../../../outside/secret.txt"},
            {"schema.yml", "", '2', "t"},
            {"a/s", "", '2', ".."},
            {"hard.yml", "", '1', outside + "/secret.txt"}},
           "v1");
  // An image with an OCI layer media type and the bundle label, refused for that layer type.
  s.Image("hostile/oci-layer",
          {fixture::TarGz({{"schema.yml", "model_runtime: {}\n"}, {".imgpkg/images.yml", fixture::Lock({})}})},
          {{"dev.carvel.imgpkg.bundle", "true"}}, "v1", /*docker=*/false);
  {
    // A configuration nested 50,000 levels deep, well under any size limit.
    auto repo = s.Repo("hostile/deep-config");
    // Built by hand: the config blob, the layer blob, then a Docker manifest tagged v1 naming both
    // by digest and size.
    auto layer = fixture::TarGz({{"schema.yml", "model_runtime: {}\n"}});
    std::string config =
        "{\"config\":{\"Labels\":{\"dev.carvel.imgpkg.bundle\":\"\"}},\"x\":" + std::string(50000, '[') +
        std::string(50000, ']') + "}";
    // A descriptor whose digest and size are computed from the bytes, so the registry accepts the
    // blobs.
    auto desc = [](const std::string& media_type, const std::string& bytes) {
      oci::Descriptor d;
      d.media_type = media_type;
      d.digest = crypto::Sha256Digest(bytes);
      d.size = static_cast<int64_t>(bytes.size());
      return d;
    };
    oci::Manifest m;
    m.media_type = oci::kMediaTypeDockerManifest;
    m.config = desc("application/vnd.docker.container.image.v1+json", config);
    m.layers = {desc("application/vnd.docker.image.rootfs.diff.tar.gzip", layer.gz)};
    oci::StringReadStream cs(config), ls(layer.gz);
    ASSERT_TRUE(repo->Push(base::Context(), m.config, cs));
    ASSERT_TRUE(repo->Push(base::Context(), m.layers[0], ls));
    std::string raw = json::Marshal(oci::ManifestToJson(m));
    ASSERT_TRUE(repo->PushReference(base::Context(), desc(m.media_type, raw), raw, "v1"));
  }
  // error is a part of the message expected on stderr.
  struct Case {
    std::string repo, error;
  } cases[] = {
      {"hostile/links", "schema.yml not found in VUSK bundle: stat "},
      {"hostile/oci-layer",
       "has a layer of media type \"application/vnd.oci.image.layer.v1.tar+gzip\"; a bundle layer is "
       "\"application/vnd.docker.image.rootfs.diff.tar.gzip\""},
      {"hostile/deep-config",
       "is not a bundle: its configuration cannot be read: exceeds maximum nesting depth of 1000"},
  };
  // Each case pulls its bundle by tag v1 into the same store path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    const std::string product =
        Write("product.yml", "spec:\n  imgpkgBundle:\n    image: " + s.host + "/" + c.repo + ":v1\n");
    auto pull = Vusk({"pull", product, "--local-store", root_ + "/store"});
    EXPECT_EQ(pull.status, 1) << pull.out << pull.err;
    EXPECT_THAT(pull.err, ::testing::StartsWith("Error: "));
    EXPECT_THAT(pull.err, HasSubstr(c.error));
    // Neither stream shows the outside file's content.
    EXPECT_THAT(pull.out + pull.err, Not(HasSubstr("TOPSECRET")));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "the pull directory stays behind";
    EXPECT_EQ(fixture::Slurp(outside + "/secret.txt"), "model_runtime: TOPSECRET\n");
    // outside still holds only secret.txt, so nothing was created there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// A link to the source that breaks or hangs part way, as source_proxy.py
// makes it, in front of `reg`.
class SourceProxy {
 public:
  // The proxy is given the registry's host and a control file. Start waits for its listening line
  // and captures the port, and host stays empty when that fails.
  SourceProxy(const Registry& reg, std::string control) : control_(std::move(control)) {
    auto port = proc_.Start({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/amt/source_proxy.py", reg.host, control_}, {},
                            R"(listening on 127\.0\.0\.1:(\d+))");
    EXPECT_TRUE(port) << port.error().Message();
    if (port) host = "127.0.0.1:" + *port;
  }
  // "METHOD PATH" of every request so far.
  std::vector<std::string> Requests() const {
    // Lines of the proxy's output that start with "request ", with those 8 characters dropped.
    std::vector<std::string> out;
    for (const auto& line : base::Split(proc_.Output(), "\n")) {
      if (line.starts_with("request ")) out.push_back(line.substr(8));
    }
    return out;
  }
  // "cut N", "stall N", or "" for a link that works.
  void Set(const std::string& mode) {
    // No control file means the link works.
    if (mode.empty()) {
      fs::remove(control_);
    } else {
      std::ofstream(control_) << mode;
    }
  }
  // Waits until a blob has stalled for the `n`th time.
  bool Stalled(int n) {
    // Polls every 50 ms, 600 times, so it gives up after about 30 s. The count covers the proxy's
    // whole output, so callers pass a running total.
    for (int i = 0; i < 600; ++i) {
      std::string out = proc_.Output();
      int seen = 0;
      for (size_t at = out.find("stalled\n"); at != std::string::npos; at = out.find("stalled\n", at + 1)) ++seen;
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string host;

 private:
  std::string control_;
  testpeer::Process proc_;
};

// Every file of a directory with its content.
std::map<std::string, std::string> Contents(const std::string& dir) {
  // Whole contents, for byte-for-byte comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = fixture::Slurp(e.path());
  return out;
}

// The platform, with an 8 MiB layer in the platform bundle, reached through
// a SourceProxy.
class FlakySourceTest : public AmtTest {
 protected:
  void SetUp() override {
    AmtTest::SetUp();
    auto src = Registry::Start(Registry::kAnonymous);
    ASSERT_TRUE(src) << src.error().Message();
    src_ = std::move(*src);
    // 8 << 20 is 8,388,608 bytes.
    p = MakePlatform(*src_, 8 << 20);
    proxy = std::make_unique<SourceProxy>(*src_, root_ + "/control");
    ASSERT_FALSE(proxy->host.empty());
    // The product names the proxy, so the root bundle is reached through it.
    product = Write("product.yml", ReplaceFirst(p.product, src_->host, proxy->host));
    store = root_ + "/store";
  }

  std::unique_ptr<Registry> src_;
  Platform p;
  std::unique_ptr<SourceProxy> proxy;
  std::string product, store;
};

// The source drops the connection part way through the platform bundle's
// 8 MiB layer. A pull into a store that a complete pull filled fails and
// leaves that store as it was, byte for byte, with nothing beside its files;
// into an empty store it leaves no tar at all.
TEST_F(FlakySourceTest, APullCutShortKeepsTheTarsOfTheLastOne) {
  auto first = Vusk({"pull", product, "--local-store", store});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto before = Contents(store);
  // vusk.tar holds the big layer, so it is larger than 8 MiB.
  ASSERT_GT(before.at("vusk.tar").size(), 8u << 20);

  proxy->Set("cut 5000000");
  const std::string fresh = root_ + "/fresh";
  // Both a full store and an empty one must fail the same way, and neither may leave anything in
  // TMPDIR.
  for (const auto& dir : {store, fresh}) {
    SCOPED_TRACE(dir);
    auto again = Vusk({"pull", product, "--local-store", dir});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_THAT(again.err, ::testing::StartsWith("Error: failed to pull VUSK artifacts: failed to pull VUSK bundle: "));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  }
  const auto after = Contents(store);
  std::map<std::string, uintmax_t> sizes;
  for (const auto& [name, content] : before) sizes[name] = content.size();
  // The same names with the same sizes, and below the same bytes.
  EXPECT_EQ(Listing(store), sizes);
  EXPECT_TRUE(after == before) << "a file of the store changed";
  // The empty store got only the copy of the product file, written before the download.
  EXPECT_EQ(Listing(fresh), (std::map<std::string, uintmax_t>{{"input-vusk.yml", p.product.size()}}));
}

// Killed early by any of the usual signals, while the source hangs: nothing
// in the store but the product YAML's copy. An interrupt, termination,
// hang-up or quit leaves $TMPDIR empty at once and ends with the signal's
// status; after a kill at most the scratch directory of the schema pull
// stays, which the next run removes.
TEST_F(FlakySourceTest, AKilledPullLeavesNothingBehind) {
  // Four signals are handled by the program and SIGKILL is not. Each is sent while the schema pull
  // stalls or while vusk.tar is being written.
  struct Case {
    const char* when;
    std::string mode;
    int sig;
  } cases[] = {
      {"pulling the bundle for its schema", "stall 0", SIGKILL},
      {"pulling the bundle for its schema", "stall 0", SIGINT},
      {"pulling the bundle for its schema", "stall 0", SIGTERM},
      {"writing vusk.tar", "stall 5000000", SIGTERM},
      {"writing vusk.tar", "stall 5000000", SIGINT},
      {"writing vusk.tar", "stall 5000000", SIGKILL},
      {"pulling the bundle for its schema", "stall 0", SIGHUP},
      {"writing vusk.tar", "stall 5000000", SIGQUIT},
  };
  // The names that the program prints for the handled signals. SIGKILL has none, since a killed
  // process prints nothing.
  const std::map<int, std::string> names = {
      {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}, {SIGQUIT, "quit"}};
  // A running total for Stalled, whose count covers the proxy's whole output.
  int stalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.when) + ", signal " + std::to_string(c.sig));
    proxy->Set(c.mode);
    // LiveProcess starts the pull without waiting, so it can be signalled while it blocks.
    e2e::LiveProcess pull(VUSK_PROGRAM, Amt({"pull", product, "--local-store", store}), Options());
    // The signal is sent only once the proxy reports the stall, so it reaches the pull at the
    // chosen step.
    ASSERT_TRUE(proxy->Stalled(++stalls)) << pull.Out() << pull.Err();
    pull.Signal(c.sig);
    // 128 plus the signal number in every case, for example 130 for SIGINT.
    EXPECT_EQ(pull.Wait(std::chrono::seconds(10)), 128 + c.sig);
    // The store is listed directly, so a partial tar of any name would show.
    EXPECT_EQ(Listing(store), (std::map<std::string, uintmax_t>{{"input-vusk.yml", p.product.size()}}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_ + "/tmp")) left.push_back(e.path().filename());
    // After SIGKILL at most one vusk-bundle- directory with six letters or digits may stay.
    if (c.sig == SIGKILL) {
      EXPECT_LE(left.size(), 1u);
      for (const auto& name : left) EXPECT_TRUE(RE2::FullMatch(name, "vusk-bundle-[A-Za-z0-9]{6}")) << name;
    } else {
      EXPECT_THAT(left, ::testing::IsEmpty());
      EXPECT_EQ(pull.Err(), "Error: interrupted by signal: " + names.at(c.sig) + "\n");
    }
  }
  // With the link working again, a full pull also removes any leftover scratch directory.
  proxy->Set("");
  auto pull = Vusk({"pull", product, "--local-store", store});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  // Six files: input-vusk.yml, push-metadata.yaml and the four tars.
  EXPECT_EQ(Listing(store).size(), 6u);
}

// A pull holds its store until it ends: a second pull or a push on that
// store fails at once and leaves its files alone, while a pull into another
// store runs. Once the first is killed the store is free.
TEST_F(FlakySourceTest, ASecondRunOnOneStoreIsRefused) {
  // The first pull blocks while writing vusk.tar and so holds the store.
  proxy->Set("stall 5000000");
  e2e::LiveProcess first(VUSK_PROGRAM, Amt({"pull", product, "--local-store", store}), Options());
  ASSERT_TRUE(proxy->Stalled(1)) << first.Out() << first.Err();
  // Later runs get a working link.
  proxy->Set("");
  // The added comment line makes input-vusk.yml show which pull wrote it.
  const std::string other = Write("other.yml", "# another product\n" + fixture::Slurp(product));
  const std::string busy = "local store " + store + " is in use by another pull or push; run again once it has ended";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pull", other, "--local-store", store}, "Error: failed to pull VUSK artifacts: " + busy + "\n"},
      {{"push", "127.0.0.1:9/mirror", "--local-store", store},
       "Error: failed to push images: " + store + ", " + busy + "\n"},
  };
  // Both runs are refused at once with the busy message, on stderr only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Vusk(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The refused pull did not even write its input copy.
  EXPECT_EQ(Listing(store), (std::map<std::string, uintmax_t>{{"input-vusk.yml", p.product.size()}}));
  // A pull into another store runs to the end while the first still holds its own.
  auto elsewhere = Vusk({"pull", other, "--local-store", root_ + "/elsewhere"});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;

  // SIGKILL gives the first pull no chance to clean up, and the store is free afterwards all the
  // same.
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  auto again = Vusk({"pull", other, "--local-store", store});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(fixture::Slurp(store + "/input-vusk.yml"), fixture::Slurp(other));
}

// The descriptors under an index of manifest.json, the index included.
int Descriptors(const json::Value& index) {
  // Counts the index itself, each entry of its Images array and, through recursion, each index
  // under Indexes.
  int n = 1;
  if (const auto* images = index.Find("Images"); images && images->IsArray()) n += images->AsArray().size();
  if (const auto* indexes = index.Find("Indexes"); indexes && indexes->IsArray()) {
    for (const auto& i : indexes->AsArray()) n += Descriptors(i);
  }
  return n;
}

// An index that lists another index eight times, that one the next eight
// times, four levels down to one image: each manifest is fetched once and
// written once.
// Indexes that share their two children sixteen levels deep would be
// written over and over, past what one bundle tar holds: a clear error, soon.
TEST_F(AmtTest, IndexesThatRepeatTheirChildren) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  SourceProxy proxy(**src, root_ + "/control");
  ASSERT_FALSE(proxy.host.empty());
  fixture::Source s(**src);
  // Four indexes above one image, each naming the level below eight times. Five distinct manifests
  // in all.
  std::vector<fixture::Pushed> chain{s.Image("apps/fan", {fixture::RandomLayer(100, 3)})};
  for (int i = 0; i < 4; ++i) chain.push_back(s.Index("apps/fan", std::vector<fixture::Pushed>(8, chain.back())));
  const fixture::Pushed& top = chain.back();
  // The lock names the top index through the proxy, so its manifest fetches appear in the proxy's
  // log.
  Platform p = MakePlatform(**src, 0, {proxy.host + "/apps/fan@" + top.digest});
  const std::string product = Write("product.yml", ReplaceFirst(p.product, (*src)->host, proxy.host));
  const auto start = std::chrono::steady_clock::now();
  auto pull = Vusk({"pull", product, "--local-store", root_ + "/store"});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  std::map<std::string, int> fetched, want;
  // Counts GETs of manifests by digest, keyed by the digest after the last '/'.
  for (const auto& r : proxy.Requests()) {
    if (r.starts_with("GET /v2/apps/fan/manifests/sha256:")) ++fetched[r.substr(r.rfind('/') + 1)];
  }
  // Each of the five manifests, fetched exactly once.
  for (const auto& m : chain) want[m.digest] = 1;
  EXPECT_EQ(fetched, want);
  std::printf("8 x 8 x 8 x 8: %zu requests in the whole pull, %lld ms\n", proxy.Requests().size(),
              static_cast<long long>(took.count()));
  // The first entry of vusk.tar is manifest.json, an array of descriptors.
  auto manifest = json::Parse(TarEntries(root_ + "/store/vusk.tar").at(0).second);
  ASSERT_TRUE(manifest);
  int under_top = 0;
  for (const auto& item : manifest->AsArray()) {
    const auto* idx = item.Find("ImageIndex");
    if (idx && idx->IsObject() && idx->Find("Digest")->AsString() == top.digest) under_top = Descriptors(*idx);
  }
  // With repeats kept, this count would be 1 + 8 × (1 + 8 × (1 + 8 × 9)) = 4681. A count of 5
  // means each index records its child once.
  EXPECT_EQ(under_top, 5);

  // Two indexes a level, each naming both of the level below.
  std::pair<fixture::Pushed, fixture::Pushed> level{s.Image("apps/dag", {fixture::RandomLayer(100, 4)}),
                                                    s.Image("apps/dag", {fixture::RandomLayer(100, 5)})};
  // Every level names both manifests of the level below, so naming doubles per level. Counted with
  // repeats, the top index reaches 2 + 4 + … + 65536 = 131,070 others, past the 100,000 in the
  // expected message, although only 34 manifests exist.
  for (int depth = 0; depth < 16; ++depth) {
    level = {s.Index("apps/dag", {level.first, level.second}), s.Index("apps/dag", {level.second, level.first})};
  }
  // This lock names the source directly, not through the proxy.
  Platform q = MakePlatform(**src, 0, {(*src)->host + "/apps/dag@" + level.first.digest});
  const auto started = std::chrono::steady_clock::now();
  auto refused = Vusk({"pull", Write("dag.yml", q.product), "--local-store", root_ + "/dag"});
  const auto refused_after = std::chrono::steady_clock::now() - started;
  // The refusal comes within 30 s.
  EXPECT_LT(refused_after, std::chrono::seconds(30));
  std::printf("2 x 2 sixteen deep: refused after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(refused_after).count()));
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(
      refused.err,
      "Error: failed to pull VUSK artifacts: failed to pull VUSK bundle: the bundle names more than 100000 images "
      "and indexes, counted as often as they are named: more than one bundle tar holds\n");
  // No vusk.tar is left behind.
  EXPECT_FALSE(fs::exists(root_ + "/dag/vusk.tar"));
}

// A source whose Content-Type headers lie about one manifest, the root
// bundle's or one of its lock: the body decides, so each pull writes the
// vusk.tar that the honest source gives, or fails as a pull from it does.
TEST_F(AmtTest, AManifestIsWhatItsBodySays) {
  auto src = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  SourceProxy proxy(**src, root_ + "/control");
  ASSERT_FALSE(proxy.host.empty());
  fixture::Source s(**src);
  // A Docker image, an OCI image and an OCI index of that one image, tagged idx.
  auto image = s.Image("apps/lied", {fixture::RandomLayer(300, 21)});
  auto child = s.Image("apps/lied", {fixture::RandomLayer(200, 22)}, {}, "", /*docker=*/false);
  auto index = s.Index("apps/lied", {child}, "idx");
  const std::string via = proxy.host + "/apps/lied@";
  // The lock names both the Docker image and the index through the proxy, so their Content-Type
  // can be changed.
  Platform p = MakePlatform(**src, 0, {via + image.digest, via + index.digest});
  const std::string product = Write("product.yml", ReplaceFirst(p.product, (*src)->host, proxy.host));
  // The honest pull's vusk.tar is the bytes every lying pull must reproduce.
  auto honest = Vusk({"pull", product, "--local-store", root_ + "/honest"});
  ASSERT_EQ(honest.status, 0) << honest.out << honest.err;
  const std::string want = fixture::Slurp(root_ + "/honest/vusk.tar");

  const std::string oci_image = "application/vnd.oci.image.manifest.v1+json";
  const std::string oci_index = "application/vnd.oci.image.index.v1+json";
  const std::string docker_image = "application/vnd.docker.distribution.manifest.v2+json";
  const std::string docker_list = "application/vnd.docker.distribution.manifest.list.v2+json";
  // What the honest source's types give.
  auto manifest = json::Parse(TarEntries(root_ + "/honest/vusk.tar").at(0).second);
  ASSERT_TRUE(manifest);
  // Maps each digest to the recorded media type, adding " of " and the number of images for an
  // index.
  std::map<std::string, std::string> recorded;
  for (const auto& item : manifest->AsArray()) {
    if (const auto* img = item.Find("Image"); img && img->IsObject()) {
      const auto* m = img->Find("Manifest");
      recorded[m->Find("Digest")->AsString()] = m->Find("MediaType")->AsString();
    } else if (const auto* idx = item.Find("ImageIndex"); idx && idx->IsObject()) {
      recorded[idx->Find("Digest")->AsString()] =
          idx->Find("MediaType")->AsString() + " of " + std::to_string(idx->Find("Images")->AsArray().size());
    }
  }
  // The root bundle and the lock image are recorded as Docker images, and the index as an OCI
  // index of one image.
  EXPECT_EQ(recorded[p.root.digest], docker_image);
  EXPECT_EQ(recorded[image.digest], docker_image);
  EXPECT_EQ(recorded[index.digest], oci_index + " of 1");

  struct Case {
    std::string name, digest, type;
  } cases[] = {
      {"the root as an index", p.root.digest, oci_index},
      {"the root as a Docker list", p.root.digest, docker_list},
      {"the root, a Docker image, as an OCI image", p.root.digest, oci_image},
      {"a lock image as an index", image.digest, oci_index},
      {"a lock image as a Docker list", image.digest, docker_list},
      {"a lock image, a Docker image, as an OCI image", image.digest, oci_image},
      {"a lock index as an image", index.digest, oci_image},
      {"a lock index as a Docker image", index.digest, docker_image},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set passes "type <digest> <media type>" to the proxy's control file for the manifest being
    // lied about.
    proxy.Set("type " + c.digest + " " + c.type);
    const std::string store = root_ + "/lied-" + std::to_string(++n);
    auto pull = Vusk({"pull", product, "--local-store", store});
    EXPECT_EQ(pull.status, 0) << pull.out << pull.err;
    if (pull.status == 0) {
      // Each lying pull produces exactly the honest bytes.
      EXPECT_TRUE(fixture::Slurp(store + "/vusk.tar") == want) << "vusk.tar is not the honest source's";
    }
  }
  // An index named as the bundle is refused whatever its type is said to be.
  const std::string by_index = Write("index.yml", "imgpkgBundle:\n  image: " + proxy.host + "/apps/lied:idx\n");
  // The plain pull, then the same pull with the index said to be an OCI image, then said to be a
  // Docker image.
  for (const std::string& type : {std::string(), oci_image, docker_image}) {
    SCOPED_TRACE(type);
    proxy.Set(type.empty() ? "" : "type " + index.digest + " " + type);
    auto pull = Vusk({"pull", by_index, "--local-store", root_ + "/index"});
    EXPECT_EQ(pull.status, 1) << pull.out << pull.err;
    EXPECT_THAT(pull.err, HasSubstr("/apps/lied:idx\" is not a bundle: it names an index\n"));
  }
  proxy.Set("");
}

// A source holding the platform, an empty destination, and a store that a
// pull of the platform filled.
class PulledStoreTest : public AmtTest {
 protected:
  void SetUp() override {
    AmtTest::SetUp();
    // Pointers to both members, so one loop starts and stores both registries.
    for (auto* reg : {&src_, &dst_}) {
      auto started = Registry::Start(Registry::kAnonymous);
      ASSERT_TRUE(started) << started.error().Message();
      *reg = std::move(*started);
    }
    p_ = MakePlatform(*src_);
    product_ = Write("product.yml", p_.product);
    // The store lies two levels down, so stores/ is shared with the copies that the tests make.
    store_ = root_ + "/stores/good";
    auto pull = Vusk({"pull", product_, "--local-store", store_});
    ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  }

  std::unique_ptr<Registry> src_, dst_;
  Platform p_;
  std::string product_, store_;
};

// A store whose files disagree, or whose files are links out of it: each
// command ends with status 1 and a clear error, and writes nothing outside.
TEST_F(PulledStoreTest, StoreFilesThatDisagreeOrLeadOutside) {
  const std::string& product = product_;
  const std::string& good = store_;
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  // Replaces the first occurrence of from in the file.
  auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ReplaceFirst(fixture::Slurp(path), from, to);
    std::ofstream(path, std::ios::trunc) << text;
  };
  struct Case {
    std::string name, command;
    std::function<void(const std::string& store)> prepare;
    // Two pushes disagree with the store's metadata or tar, and four files are links: three out of
    // the store, one dangling. Each case names the command that meets the link.
    std::string error;  // after "Error: ", with STORE for the store
  } cases[] = {
      {"input-vusk.yml names a tag that was not pulled", "push",
       [&](const std::string& st) { edit(st + "/input-vusk.yml", ":v1.2.3", ":v9.9.9"); },
       "failed to push images: STORE, failed to check vusk.yml against the local store: input-vusk.yml names the VUSK "
       "bundle \"platform/vusk:v9.9.9\", but the store pushed \"platform/vusk:v1.2.3\" (push-metadata.yaml and "
       "vusk.tar); pull the VUSK artifacts again"},
      {"the metadata names another repository", "push",
       [&](const std::string& st) { edit(st + "/push-metadata.yaml", "platform/vusk", "platform/other"); },
       "failed to push images: STORE, failed to check vusk.yml against the local store: input-vusk.yml names the VUSK "
       "bundle \"platform/vusk:v1.2.3\", but the store pushed \"platform/other:v1.2.3\" (push-metadata.yaml and "
       "vusk.tar); pull the VUSK artifacts again"},
      {"vusk.yml is a link out", "push",
       [&](const std::string& st) { fs::create_symlink(outside + "/victim1", st + "/vusk.yml"); },
       "failed to push images: STORE, failed to write updated STORE/vusk.yml: open STORE/vusk.yml: refusing to write "
       "through a symbolic link"},
      {"yaml-svc-cfg.yaml is a relative link out", "push",
       [&](const std::string& st) { fs::create_symlink("../../outside/victim2", st + "/yaml-svc-cfg.yaml"); },
       "failed to push images: STORE, open STORE/yaml-svc-cfg.yaml: refusing to write through a symbolic link"},
      {"vusk.tar is a link out", "pull",
       [&](const std::string& st) {
         fs::rename(st + "/vusk.tar", outside + "/victim1");
         fs::create_symlink(outside + "/victim1", st + "/vusk.tar");
       },
       "failed to pull VUSK artifacts: failed to pull VUSK bundle: creating STORE/vusk.tar: refusing to write through "
       "a symbolic link"},
      {"push-metadata.yaml is a dangling link", "pull",
       [&](const std::string& st) {
         fs::remove(st + "/push-metadata.yaml");
         fs::create_symlink(outside + "/created", st + "/push-metadata.yaml");
       },
       "failed to pull VUSK artifacts: failed to save push metadata: open STORE/push-metadata.yaml: refusing to write "
       "through a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outside files are reset to "victim" before each case.
    for (const char* v : {"victim1", "victim2"}) {
      fs::remove(outside + "/" + v);
      std::ofstream(outside + "/" + v) << "victim";
    }
    const std::string store = root_ + "/stores/edited-" + std::to_string(++n);
    // A fresh numbered copy of the good store per case. A push case also gets its own destination
    // prefix /m<n>.
    fs::copy(good, store);
    c.prepare(store);
    auto r = c.command == "push" ? Vusk({"push", dst_->host + "/m" + std::to_string(n), "--local-store", store})
                                 : Vusk({"pull", product, "--local-store", store});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string want = "Error: " + c.error + "\n";
    // Replaces every STORE in the expected message with this case's store path.
    for (auto at = want.find("STORE"); at != std::string::npos; at = want.find("STORE")) want.replace(at, 5, store);
    EXPECT_EQ(r.err, want);
    // victim2, the target of the relative link, still holds "victim".
    EXPECT_EQ(fixture::Slurp(outside + "/victim2"), "victim");
    // The tar named by the link stays the tar it was.
    EXPECT_EQ(fixture::Slurp(outside + "/victim1"),
              c.command == "pull" && c.name.starts_with("vusk.tar") ? fixture::Slurp(good + "/vusk.tar") : "victim");
    EXPECT_FALSE(fs::exists(outside + "/created"));
    // No case writes a regular vusk.yml: it is absent, or still the link.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(store + "/vusk.yml")));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  }
  // A pull again replaces each file with the mode, and for root the owner,
  // that it had.
  ASSERT_EQ(::chmod((good + "/vusk.tar").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((good + "/input-vusk.yml").c_str(), 0644), 0);
  // A root run also gives engines-repo.tar another owner, 65534, which the next pull must keep.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((good + "/engines-repo.tar").c_str(), 65534, 65534), 0);
  }
  auto again = Vusk({"pull", product, "--local-store", good});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Mode(good + "/vusk.tar"), 0600u);
  EXPECT_EQ(Mode(good + "/input-vusk.yml"), 0644u);
  // engines-repo.tar keeps 0644, the mode the first pull gave it under umask 022.
  EXPECT_EQ(Mode(good + "/engines-repo.tar"), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat((good + "/engines-repo.tar").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// The files of two pulls in one store: vusk.tar copied from one repository,
// input-vusk.yml and the metadata naming another with the same tag, or the
// same digest. Push refuses the store before the destination receives
// anything.
TEST_F(PulledStoreTest, AVuskTarOfAnotherRepositoryIsRefused) {
  const std::string host = src_->host;
  // --preserve-digests makes platform/vusk-b hold the same manifest, with the same digest.
  auto copied = testpeer::Run({"skopeo", "copy", "--quiet", "--preserve-digests", "--src-tls-verify=false",
                               "--dest-tls-verify=false", "docker://" + host + "/platform/vusk:v1.2.3",
                               "docker://" + host + "/platform/vusk-b:v1.2.3"});
  ASSERT_EQ(copied.status, 0) << copied.output;
  struct Case {
    std::string name, named;
  } cases[] = {
      {"by tag", "/platform/vusk-b:v1.2.3"},
      {"by digest", "/platform/vusk-b@" + p_.root.digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is named "tag" or "digest" after c.name with its first three characters dropped.
    const std::string store = root_ + "/stores/" + c.name.substr(3);
    // A pull of platform/vusk-b fills the store. Then vusk.tar from the platform/vusk store is
    // copied over its own.
    auto pull = Vusk({"pull", Write(c.name.substr(3) + ".yml", "imgpkgBundle:\n  image: " + host + c.named + "\n"),
                      "--local-store", store});
    ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
    fs::copy_file(store_ + "/vusk.tar", store + "/vusk.tar", fs::copy_options::overwrite_existing);
    auto push = Vusk({"push", dst_->host + "/mirror", "--local-store", store});
    EXPECT_EQ(push.status, 1) << push.out << push.err;
    // The message names the reference as it was pulled, by tag or by digest.
    const std::string at = c.name == "by tag" ? ":v1.2.3" : "@" + p_.root.digest;
    const std::string named = "\"" + host + "/platform/vusk-b" + at + "\"";
    const std::string from = "\"" + host + "/platform/vusk" + at + "\"";
    EXPECT_EQ(push.err,
              "Error: failed to push images: " + store +
                  ", failed to check vusk.yml against the local store: input-vusk.yml names the VUSK bundle " + named +
                  ", but vusk.tar holds one copied from " + from + "; pull the VUSK artifacts again\n");
    // The push stops before writing vusk.yml.
    EXPECT_FALSE(fs::exists(store + "/vusk.yml"));
  }
  // Nothing reached the destination.
  auto catalog = testpeer::Run({"curl", "-s", dst_->Url() + "/v2/_catalog"});
  EXPECT_EQ(catalog.output, "{\"repositories\":[]}\n");
}

// Any byte below 0x20 except a newline, tab included, and also DEL (0x7f).
bool HasControlByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n') || c == 0x7f;
  });
}

// Text that would drive a terminal, from a bundle's images lock, its
// schema.yml or the store's metadata, reaches neither stream raw.
TEST_F(PulledStoreTest, HostileTextReachesNoStreamRaw) {
  fixture::Source s(*src_);
  // Inside YAML double quotes, \e and \a become control bytes when the value is read.
  const std::string evil = "\"\\e]0;PWNED\\a\\e[2J\"";  // in YAML's double quotes
  const std::string lock_head = "apiVersion: imgpkg.carvel.dev/v1alpha1\nkind: ImagesLock\n";
  std::string schema = "model_runtime:\n";
  // All three schema entries carry the same bad digest.
  for (const char* key : {"engines_repo", "gpu_operator_oss_repo", "gpu_operator_nvaie_repo"}) {
    schema += std::string("  ") + key + ":\n    registry: r.io\n    repo_path: e\n    digest: " + evil + "\n";
  }
  // The bad text goes into one place per case. The fourth case has a valid empty lock, so only
  // schema.yml is at fault.
  struct Case {
    std::string name, lock, schema;
  } cases[] = {
      {"an image of the lock", lock_head + "images:\n- image: " + evil + "\n", ""},
      {"the lock's apiVersion", "apiVersion: " + evil + "\nkind: ImagesLock\n", ""},
      {"the lock's kind", "apiVersion: imgpkg.carvel.dev/v1alpha1\nkind: " + evil + "\n", ""},
      {"a digest of schema.yml", lock_head + "images: []\n", schema},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "hostile/b" + std::to_string(++n);
    // Bundles whose schema is not under test get a minimal schema.yml.
    s.Bundle(repo, c.lock, {{"schema.yml", c.schema.empty() ? "model_runtime: {}\n" : c.schema}}, "v1");
    auto r = Vusk({"pull", Write("p.yml", "imgpkgBundle:\n  image: " + s.host + "/" + repo + ":v1\n"), "--local-store",
                   root_ + "/s" + std::to_string(n)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The error shows the bad value, yet neither stream holds a control byte, so the value appears
    // only in escaped form.
    EXPECT_THAT(r.err, HasSubstr("PWNED"));
    EXPECT_FALSE(HasControlByte(r.out)) << r.out;
    EXPECT_FALSE(HasControlByte(r.err)) << r.err;
    // Every case fails before the schema's references are logged.
    EXPECT_THAT(r.out, Not(HasSubstr("Loaded bundle refs")));
  }

  // From the store, on the way to the destination.
  std::ofstream(store_ + "/push-metadata.yaml", std::ios::trunc)
      << "vusk_bundle_repo_path: " << evil << "\nengines_repo_path: bundles/engines\n";
  // The push fails on the metadata's bad path and also shows it only in escaped form.
  auto push = Vusk({"push", dst_->host + "/mirror", "--local-store", store_});
  EXPECT_EQ(push.status, 1) << push.out << push.err;
  EXPECT_THAT(push.out + push.err, HasSubstr("PWNED"));
  EXPECT_FALSE(HasControlByte(push.out)) << push.out;
  EXPECT_FALSE(HasControlByte(push.err)) << push.err;
}

}  // namespace
