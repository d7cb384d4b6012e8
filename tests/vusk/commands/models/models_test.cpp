// The `models` subcommands run as a user runs them: build/vusk with a home of
// its own, against the Harbor stand-in and the real registry behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harbor_fixture.h"
#include "lib/base/quote.h"
#include "lib/oci/types.h"
#include "peer.h"
#include "tests/fixtures/process/process.h"
#include "tests/fixtures/process_checks.h"
#include "vusk/commands/models/models.h"
#include "vusk/config/config.h"

namespace fs = std::filesystem;
using e2e::ProcessOptions;
using e2e::ProcessResult;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

TEST(HumanByteSizeTest, BytesMiBAndGiB) {
  struct Case {
    int64_t size;
    std::string want;
  } cases[] = {
      {0, "0 bytes"},           {-5, "-5 bytes"},         {1048575, "1048575 bytes"},
      {1048576, "1.00 MiB"},    {1572864, "1.50 MiB"},    {1073741823, "1024.00 MiB"},
      {1073741824, "1.00 GiB"}, {5368709120, "5.00 GiB"},
  };
  // With 2 as the second argument, results carry two decimals. Sizes under 1048576 stay in bytes,
  // negative ones included. 1073741823 is one byte short of 1 GiB and gives 1023.999… MiB, which
  // rounds to "1024.00 MiB".
  for (const auto& c : cases) EXPECT_EQ(vusk::commands::models::humanByteSize(c.size, 2), c.want) << c.size;
}

TEST(FormatPushTimeTest, MillisecondsInTheServersZone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2024-03-05T14:07:09.120Z", "2024-03-05T14:07:09.120Z"},
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09.000Z"},
      {"2024-03-05T14:07:09.1234567Z", "2024-03-05T14:07:09.123Z"},
      {"2024-03-05T14:07:09.5+01:00", "2024-03-05T14:07:09.500+01:00"},
      {"2024-03-05T14:07:09.5-05:30", "2024-03-05T14:07:09.500-05:30"},
      {"2024-03-05T14:07:09+00:00", "2024-03-05T14:07:09.000Z"},
  };
  // Fractions come out with exactly three digits: missing ones are padded with zeros and extra
  // ones are cut, not rounded (".1234567" gives ".123"). An offset is kept as given, except
  // "+00:00", which becomes "Z".
  for (const auto& c : cases) EXPECT_EQ(vusk::commands::models::formatPushTime(c.in), c.want) << c.in;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Relative path -> content of every regular file below dir.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadAll(e.path());
  }
  return out;
}

// A string already as wide as w or wider is returned unpadded. Pad("NAME", 18) gives "NAME" and 14
// spaces.
std::string Pad(const std::string& s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); }

class ModelsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and DOCKER_CONFIG point into the test's own directory, so the tool's configuration and
    // Docker credentials come only from what the test writes.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("DOCKER_CONFIG", (home_.path() + "/docker").c_str(), 1);
    // The VUSK_* variables can supply flags, so any left from the caller's shell are removed.
    for (const char* v : {"VUSK_MODELSTORE", "VUSK_MODELNAME", "VUSK_TAG", "VUSK_DIGEST", "VUSK_YES", "VUSK_VERBOSE",
                          "VUSK_HTTP_TRACE", "VUSK_EXCLUDE", "VUSK_OUTPUTDIR"}) {
      unsetenv(v);
    }
    // Without this reset the configuration path would not be recomputed for the new HOME.
    vusk::config::ResetConfigFilePathForTesting();
    auto h = fixtures::HarborStandin::Start({.users = {{"alice", "alice-pw", "admin"}}, .projects = {"models"}});
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    harbor_ = std::move(*h);
    // store_ takes the "<registry>/<projectName>" form the tool requires for --modelStore.
    store_ = harbor_->HostPort() + "/models";
    ASSERT_TRUE(vusk::config::SetRepoNoTLS(harbor_->HostPort(), true).has_value());
    ASSERT_TRUE(vusk::config::SetRepoCredentials(harbor_->HostPort(), "alice", "alice-pw").has_value());
    model_ = home_.path() + "/model";
    WriteFile(model_ + "/config.json", R"({"model_type":"demo"})");
    WriteFile(model_ + "/model.safetensors", std::string(3000, 'w'));
    WriteFile(model_ + "/tokenizer/vocab.txt", "a\nb\n");
    // This file matches the default exclusion ".git*", so pushes leave it out unless an exclusion
    // overrides the default.
    WriteFile(model_ + "/.gitattributes", "*.safetensors filter=lfs\n");
  }

  ProcessResult Vusk(const std::vector<std::string>& args, ProcessOptions opts = {}) {
    std::vector<std::string> all = {"models"};
    all.insert(all.end(), args.begin(), args.end());
    // With cwd at model_, a push without a directory argument pushes model_.
    if (opts.cwd.empty()) opts.cwd = model_;
    return e2e::RunProcess(VUSK_PROGRAM, all, opts);
  }
  std::string Pull(const std::string& model, const std::string& tag, const std::string& into) {
    fs::create_directories(into);
    ProcessResult r = Vusk({"pull", "-s", store_, "-m", model, "-t", tag, "-o", into});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  testpeer::TempDir home_;
  std::unique_ptr<fixtures::HarborStandin> harbor_;
  std::string store_, model_;
};

TEST_F(ModelsCommandTest, PushListPullAndDeleteARevision) {
  ProcessResult push = Vusk({"push", "-s", store_, "-m", "org/demo", "-t", "v1"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(push.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(push.out, m, std::regex("Image Digest: (sha256:[0-9a-f]{64})\n")));
  const std::string digest = m[1];
  std::string ref = store_ + "/org/demo";
  EXPECT_THAT(push.out, HasSubstr("Image Digest: " + digest + "\nTag: v1\nRemote Reference: " + ref +
                                  ":v1\n"
                                  "To pull this exact model, use\n   qel vusk models pull --modelStore " +
                                  store_ + " --modelName org/demo --digest " + digest + "\n"));

  ProcessResult list = Vusk({"list", "-s", store_});
  ASSERT_EQ(list.status, 0) << list.err;
  // Each column is its widest cell plus 10 spaces. "org/demo" is 8 wide, giving 18; "REVISIONS" is
  // 9, giving 19.
  EXPECT_EQ(list.out,
            Pad("NAME", 18) + Pad("REVISIONS", 19) + "FORMATS\n" + Pad("org/demo", 18) + Pad("1", 19) + "v1.0.0\n");

  ProcessResult revs = Vusk({"list-revisions", "-s", store_, "-m", "org/demo"});
  ASSERT_EQ(revs.status, 0) << revs.err;
  // The digest column is 71 + 10 = 81, and "LAST PUSHED" is the 24-character time plus 10 = 34.
  EXPECT_THAT(revs.out, StartsWith(Pad("DIGEST", 81) + Pad("LAST PUSHED", 34)));
  // Three files; .gitattributes is excluded by the default pattern.
  EXPECT_THAT(revs.out, ContainsRegex(digest + " +[0-9-]+T[0-9:]+\\.[0-9]{3}Z +v1\\.0\\.0 +3 +[0-9]+ bytes +v1\n"));

  const std::string out = home_.path() + "/pulled";
  std::string pulled = Pull("org/demo", "v1", out);
  // The spinner's line comes between the command's own lines.
  EXPECT_THAT(pulled, StartsWith("Pulling from " + ref + ":v1 into " + out + "\n"));
  EXPECT_THAT(pulled, ::testing::EndsWith("\nPulled " + ref + ":v1\nImage Digest: " + digest + "\n"));
  auto want = Tree(model_);
  want.erase(".gitattributes");
  EXPECT_EQ(Tree(out), want);

  ProcessResult del = Vusk({"delete-revision", "-s", store_, "-m", "org/demo", "-t", "v1", "-y"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "Deleting from " + ref + ":v1 ...\nDeleted revision " + ref + ":v1\n");
  // The deleted revision can no longer be pulled, even by its digest.
  ProcessResult again = Vusk({"pull", "-s", store_, "-m", "org/demo", "-d", digest, "-o", home_.path() + "/pulled2"});
  EXPECT_EQ(again.status, 1);
}

TEST_F(ModelsCommandTest, UntaggedPushAndExclusionsFromFlagsAndEnvironment) {
  WriteFile(model_ + "/a.txt", "a");
  WriteFile(model_ + "/b.txt", "b");
  WriteFile(model_ + "/a.txt,b.txt", "ab");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    std::set<std::string> missing;  // files left out of the revision
  } cases[] = {
      {"default", {}, {}, {".gitattributes"}},
      {"env-list", {}, {{"VUSK_EXCLUDE", "a.txt,b.txt"}}, {"a.txt", "b.txt"}},
      {"flag-comma", {"-x", "a.txt,b.txt"}, {}, {"a.txt,b.txt"}},
      {"flag-over-env", {"-x", "a.txt"}, {{"VUSK_EXCLUDE", "b.txt"}}, {"a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No -t is given, so each push is untagged and reachable only by digest.
    std::vector<std::string> args = {"push", "-s", store_, "-m", c.name};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProcessResult push = Vusk(args, {.env = c.env});
    ASSERT_EQ(push.status, 0) << push.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(push.out, m, std::regex("Image Digest: (sha256:[0-9a-f]{64})\n")));
    const std::string digest = m[1];
    EXPECT_THAT(push.out, Not(HasSubstr("Tag: ")));
    EXPECT_THAT(push.out, HasSubstr("\nRemote Reference: " + store_ + "/" + c.name + "\n"));
    EXPECT_THAT(push.out, HasSubstr("--modelStore " + store_ + " --modelName " + c.name + " --digest " + digest));

    const std::string out = home_.path() + "/pulled-" + c.name;
    fs::create_directories(out);
    ProcessResult pull = Vusk({"pull", "-s", store_, "-m", c.name, "--digest", digest, "--outputDir", out});
    ASSERT_EQ(pull.status, 0) << pull.err;
    EXPECT_THAT(pull.out, HasSubstr("Pulled " + store_ + "/" + c.name + "@" + digest + "\n"));
    auto want = Tree(model_);
    for (const auto& f : c.missing) want.erase(f);
    EXPECT_EQ(Tree(out), want);
  }
}

TEST_F(ModelsCommandTest, FlagsEnvironmentAndTheFrameworksChecks) {
  ASSERT_TRUE(harbor_->Seed({.repository = "models/m", .count = 1, .in_registry = true}).has_value());
  // Expected when the store is given neither as a flag nor as a non-empty variable.
  const std::string missing = "missing required flag --modelStore (or set env var VUSK_MODELSTORE)\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out_has, err_is, err_has;
  } cases[] = {
      {"no store", {"list"}, {}, 1, "", missing, ""},
      {"no store, empty env", {"list-revisions", "-m", "m"}, {{"VUSK_MODELSTORE", ""}}, 1, "", missing, ""},
      {"store from env", {"list"}, {{"VUSK_MODELSTORE", store_}}, 0, "NAME ", "", ""},
      {"flag over env", {"list", "-s", store_}, {{"VUSK_MODELSTORE", "bad"}}, 0, "NAME ", "", ""},
      {"env store parsed",
       {"list"},
       {{"VUSK_MODELSTORE", "bad"}},
       1,
       "",
       "Error: invalid modelStore \"bad\", please use the following format: <registry>/<projectName>\n",
       ""},
      {"model name only from env",
       {"list-revisions", "-s", store_},
       {{"VUSK_MODELNAME", "m"}},
       1,
       "",
       "Error: required flag(s) \"modelName\" not set\n",
       ""},
      {"tag only from env",
       {"pull", "-s", store_, "-m", "m"},
       {{"VUSK_TAG", "v0"}},
       1,
       "",
       "Error: at least one of the flags in the group [tag digest] is required\n",
       ""},
      {"tag and digest",
       {"delete-revision", "-s", store_, "-m", "m", "-t", "a", "-d", "b"},
       {},
       1,
       "",
       "Error: if any flags in the group [tag digest] are set none of the others can be; [digest tag] were all set\n",
       ""},
      {"stray argument",
       {"list", "-s", store_, "extra"},
       {},
       1,
       "",
       "",
       "Error: unknown command \"extra\" for \"vusk models list\"\nUsage:\n  qel vusk models list --modelStore STORE"},
      {"bad verbose",
       {"list", "-s", store_},
       {{"VUSK_VERBOSE", "loud"}, {"VUSK_REPO-PASS", "s3cret"}},
       1,
       "",
       "",
       "Error parsing configuration (keys: [modelstore repo-pass repo-user verbose], struct: "
       "models.FlagsForListModels{FlagsWithModelStore:models.FlagsWithModelStore{programName:\"qel vusk\", "
       "ModelStore:\"" +
           store_ +
           "\"}, FlagForVerbose:models.FlagForVerbose{Verbose:0}, "
           "FlagForRepoCreds:models.FlagForRepoCreds{RepoUser:\"\", RepoPass:\"********\"}}): "},
      {"verbose from env", {"list", "-s", store_}, {{"VUSK_VERBOSE", "0x9"}}, 0, "NAME ", "", ""},
      {"bad boolean",
       {"push", "-s", store_, "-m", "x"},
       {{"VUSK_SKIP-VALIDATION", "maybe"}},
       1,
       "",
       "",
       "Error parsing configuration (keys: [exclude format modelname modelstore repo-pass repo-user skip-validation "
       "tag verbose], struct: models.FlagsForPush{FlagsWithModelName:models.FlagsWithModelName{"
       "FlagsWithModelStore:models.FlagsWithModelStore{programName:\"qel vusk\", ModelStore:\"" +
           store_ +
           "\"}, ModelName:\"x\"}, FlagForTag:models.FlagForTag{Tag:\"\"}, FlagForVerbose:models.FlagForVerbose{"
           "Verbose:0}, FlagForRepoCreds:models.FlagForRepoCreds{RepoUser:\"\", RepoPass:\"\"}, "
           "Exclude:[]string{\".git*\"}, SkipValidation:false, Format:\"v1.0.0\"}): "},

      {"user without terminal",
       {"list", "-s", "not a store", "--repo-user", "alice"},
       {},
       1,
       "Password: ",
       "",
       "Error: failed to read password: "},
      {"user from env without terminal",
       {"list", "-s", store_},
       {{"VUSK_REPO-USER", "alice"}},
       1,
       "Password: ",
       "",
       "Error: failed to read password: "},
      {"pull tag wins over env digest",
       {"pull", "-s", store_, "-m", "m", "-t", "nope"},
       {{"VUSK_DIGEST", "sha256:" + std::string(64, '0')}},
       1,
       "/models/m:nope into ",
       "",
       "Error: "},
      {"yes from env", {"delete", "-s", store_, "-m", "m"}, {{"VUSK_YES", "true"}}, 0, "Deleted model m\n", "", ""},
      // Case is Unicode's, not ASCII's.
      {"capital beyond ASCII in a model name",
       {"pull", "-s", store_, "-m", "modÜl", "-t", "v1"},
       {},
       1,
       "",
       "Error: model name must not contain uppercase letters\n",
       ""},
      {"capital beyond ASCII in a project",
       {"list", "-s", "host/projÜ"},
       {},
       1,
       "",
       "Error: invalid modelStore \"host/projÜ\", Harbor project names are lowercase\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Vusk(c.args, {.env = c.env});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out_has.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.out_has));
    }
    if (!c.err_is.empty()) {
      EXPECT_EQ(r.err, c.err_is);
    }
    if (!c.err_has.empty()) {
      EXPECT_THAT(r.err, StartsWith(c.err_has));
    }
    // No case may echo the password, not even the configuration dump, which shows it as
    // "********".
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
    if (c.status == 0) {
      // A successful command writes nothing to standard error.
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ModelsCommandTest, PullNeedsAnExistingEmptyDirectoryAndWarnsOnOtherFormats) {
  ASSERT_TRUE(harbor_
                  ->Seed({.repository = "models/old",
                          .count = 1,
                          .format = "v1.1.0",
                          .annotations = {{"com.quavix.vusk.model.name", "old"}},
                          .tag_prefix = "v",
                          .in_registry = true})
                  .has_value());
  const std::string ref = store_ + "/old:v0";
  const std::string gone = home_.path() + "/nowhere";
  // A missing output directory fails after the "Pulling from" line, and the error names the path.
  ProcessResult missing = Vusk({"pull", "-s", store_, "-m", "old", "-t", "v0", "-o", gone});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Pulling from " + ref + " into " + gone + "\n");
  EXPECT_THAT(missing.err, StartsWith("Error: "));
  EXPECT_THAT(missing.err, HasSubstr("nowhere"));

  const std::string full = home_.path() + "/full";
  // One hidden file makes the directory non-empty. The trailing slash in -o is dropped from the
  // message.
  WriteFile(full + "/.hidden", "x");
  ProcessResult nonempty = Vusk({"pull", "-s", store_, "-m", "old", "-t", "v0", "-o", full + "/"});
  EXPECT_EQ(nonempty.status, 1);
  EXPECT_EQ(nonempty.out, "Pulling from " + ref + " into " + full + "\n");
  EXPECT_EQ(nonempty.err, "Error: refusing to pull into non-empty directory " + full + "\n");

  const std::string empty = home_.path() + "/empty";
  fs::create_directories(empty);
  // Without -o the pull writes into the working directory. A format other than v1.0.0 gives a
  // warning, not a failure.
  ProcessResult warned = Vusk({"pull", "-s", store_, "-m", "old", "-t", "v0"}, {.cwd = empty});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_THAT(warned.err, StartsWith("WARNING: model validation: model format v1.1.0 "));
  EXPECT_THAT(warned.out, HasSubstr("Pulled " + ref + "\n"));

  // An empty output directory is the working directory, as "." is.
  const std::string here = home_.path() + "/here";
  fs::create_directories(here);
  ProcessResult unnamed = Vusk({"pull", "-s", store_, "-m", "old", "-t", "v0", "-o", ""}, {.cwd = here});
  EXPECT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_THAT(unnamed.out, StartsWith("Pulling from " + ref + " into " + here + "\n"));
  EXPECT_THAT(unnamed.out, HasSubstr("Pulled " + ref + "\n"));
}

TEST_F(ModelsCommandTest, TablesPageThroughLargeStoresAndShowEveryCell) {
  ASSERT_TRUE(harbor_->Seed({.repository = "models/big", .count = 250}).has_value());
  ASSERT_TRUE(
      harbor_->Seed({.repository = "models/org/mixed", .count = 2, .formats = {"v1.0.0", std::nullopt}}).has_value());
  ProcessResult list = Vusk({"list", "-s", store_});
  ASSERT_EQ(list.status, 0) << list.err;
  std::set<std::string> lines;
  std::istringstream in(list.out);
  // The test collects the lines into a set, so the check ignores row order.
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{Pad("NAME", 19) + Pad("REVISIONS", 19) + "FORMATS",
                                          Pad("big", 19) + Pad("250", 19) + "v1.0.0",
                                          Pad("org/mixed", 19) + Pad("2", 19) + "unknown, v1.0.0"}));

  auto digests =
      harbor_->Seed({.repository = "models/llama",
                     .count = 4,
                     // An empty time is the zero time, as a missing one is.
                     .push_times = {"2024-03-05T14:07:09.12Z", "2024-03-07T00:00:00Z", "2024-03-06T10:00:00.5+01:00",
                                    ""},
                     .formats = {"v1.0.0", std::nullopt, "v1.0.0"},
                     .tags = {{"v1", "latest"}, {}, {"x"}},
                     .size = 1572864,
                     .in_registry = true});
  ASSERT_TRUE(digests.has_value()) << digests.error().Message();
  ProcessResult revs = Vusk({"list-revisions", "-s", store_, "-m", "llama"});
  ASSERT_EQ(revs.status, 0) << revs.err;
  auto row = [](const std::string& d, const std::string& t, const std::string& f, const std::string& l,
                const std::string& s, const std::string& tags) {
    // Widths follow the same rule, widest cell plus 10. "2024-03-06T10:00:00.500+01:00" is 29
    // wide, giving 39, and "1.50 MiB" is 8, giving 18.
    return Pad(d, 81) + Pad(t, 39) + Pad(f, 16) + Pad(l, 16) + Pad(s, 18) + tags + "\n";
  };
  // Rows run newest first: 03-07 00:00Z, then 03-06 10:00+01:00 (09:00Z), then 03-05 14:07Z. The
  // empty time shows as year 1 and comes last. The fourth revision, beyond the three formats
  // given, lists v1.0.0. The one whose format is nullopt shows an empty cell here.
  EXPECT_EQ(revs.out, row("DIGEST", "LAST PUSHED", "FORMAT", "LAYERS", "SIZE", "TAGS") +
                          row((*digests)[1], "2024-03-07T00:00:00.000Z", "", "0", "1.50 MiB", "") +
                          row((*digests)[2], "2024-03-06T10:00:00.500+01:00", "v1.0.0", "0", "1.50 MiB", "x") +
                          row((*digests)[0], "2024-03-05T14:07:09.120Z", "v1.0.0", "0", "1.50 MiB", "v1,latest") +
                          row((*digests)[3], "0001-01-01T00:00:00.000Z", "v1.0.0", "0", "1.50 MiB", ""));

  ASSERT_TRUE(harbor_->AddRepository("models/empty").has_value());
  ProcessResult none = Vusk({"list-revisions", "-s", store_, "-m", "empty"});
  ASSERT_EQ(none.status, 0) << none.err;
  // An empty repository prints only the header, with widths taken from the header words: "DIGEST"
  // 6 + 10 = 16.
  EXPECT_EQ(none.out, Pad("DIGEST", 16) + Pad("LAST PUSHED", 21) + Pad("FORMAT", 16) + Pad("LAYERS", 16) +
                          Pad("SIZE", 15) + "TAGS\n");
  ProcessResult absent = Vusk({"list-revisions", "-s", store_, "-m", "absent"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "Error: repository \"absent\" not found in project \"models\"\n");
}

// Manifests of some hundred KiB pass the stand-in whole, and every revision
// of a model of thousands of files lists with its layer count.
TEST_F(ModelsCommandTest, EveryRevisionOfAModelOfThousandsOfFilesLists) {
  constexpr int kFiles = 3000, kRevisions = 3;
  // Of one content, so that a push uploads one blob for them all.
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/shards/part-%05d.txt", i);
    WriteFile(model_ + name, "shard\n");
  }
  std::vector<std::string> digests;
  for (int r = 0; r < kRevisions; ++r) {
    // Changing revision.txt gives each push its own digest.
    WriteFile(model_ + "/revision.txt", std::to_string(r) + "\n");
    e2e::LiveProcess push(VUSK_PROGRAM, {"models", "push", "-s", store_, "-m", "many", "-t", "v" + std::to_string(r)},
                          {.cwd = model_});
    // It prints nothing while it hashes and sends thousands of files: only a
    // hang is stopped.
    ASSERT_EQ(push.Wait(std::chrono::minutes(5)), 0) << push.Err();
    const std::string out = push.Out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Image Digest: (sha256:[0-9a-f]{64})\n")));
    // The digests are stored newest first, the order list-revisions prints.
    digests.insert(digests.begin(), m[1]);
  }
  ProcessResult revs = Vusk({"list-revisions", "-s", store_, "-m", "many"});
  ASSERT_EQ(revs.status, 0) << revs.err;
  std::istringstream in(revs.out);
  std::string line;
  std::getline(in, line);
  // The files, config.json, model.safetensors, tokenizer/vocab.txt and revision.txt.
  const std::string layers = std::to_string(kFiles + 4);
  for (int r = 0; r < kRevisions; ++r) {
    ASSERT_TRUE(std::getline(in, line));
    // Line r must hold digests[r] with tag v(2 − r).
    EXPECT_THAT(line, ContainsRegex("^" + digests[r] + " .* " + layers + " .* v" + std::to_string(kRevisions - 1 - r) +
                                    "$"));
  }
  EXPECT_FALSE(std::getline(in, line)) << line;
}

TEST_F(ModelsCommandTest, DeletionAsksAndOnlyYesProceeds) {
  struct Case {
    std::string answer;
    bool proceeds;
  } cases[] = {{"y\n", true},  {"Y\n", true}, {" y \n", true}, {"y\r\n", true}, {"yes\n", false},
               {"n\n", false}, {"\n", false}, {"", false},     {"y n\n", false}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.answer));
    // Each answer gets a model of its own, so one case's deletion cannot affect another's check.
    std::string model = "m" + std::to_string(i++);
    ASSERT_TRUE(harbor_->Seed({.repository = "models/" + model, .count = 1, .tag_prefix = "v", .in_registry = true})
                    .has_value());
    ProcessResult r = Vusk({"delete", "-s", store_, "-m", model}, {.stdin_text = c.answer});
    auto left = harbor_->Request("GET", "/api/v2.0/projects/models/repositories/" + model, &harbor_->Users()[0]);
    ASSERT_TRUE(left.has_value());
    if (c.proceeds) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Continue? [y/n]: Deleted model " + model + "\n");
      EXPECT_EQ(left->status, 404);
    } else {
      // An abort exits with status 100 and nothing on standard error.
      EXPECT_EQ(r.status, 100);
      EXPECT_EQ(r.out, "Continue? [y/n]: Aborting.\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(left->status, 200);
    }
  }
  // A declined revision deletion leaves the revision; --yes and VUSK_YES ask nothing.
  ASSERT_TRUE(
      harbor_->Seed({.repository = "models/r", .count = 1, .tag_prefix = "v", .in_registry = true}).has_value());
  ProcessResult declined = Vusk({"delete-revision", "-s", store_, "-m", "r", "-t", "v0"}, {.stdin_text = "n\n"});
  EXPECT_EQ(declined.status, 100);
  EXPECT_EQ(declined.out, "Continue? [y/n]: Aborting.\n");
  ProcessResult yes = Vusk({"delete-revision", "-s", store_, "-m", "r", "-t", "v0"}, {.env = {{"VUSK_YES", "1"}}});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_THAT(yes.out, StartsWith("Deleting from " + store_ + "/r:v0 ...\n"));
  ProcessResult model = Vusk({"delete", "-s", store_, "-m", "r", "--yes"});
  EXPECT_EQ(model.status, 0) << model.err;
  EXPECT_EQ(model.out, "Deleted model r\n");
}

TEST_F(ModelsCommandTest, LinksThatNameADirectoryAndClimbBackPullAsPushed) {
  fs::create_directories(model_ + "/sub/deeper");
  // Both targets pass through a directory and climb back out with "..". The checks require them
  // back byte for byte and still resolving to the same files.
  fs::create_symlink("sub/../config.json", model_ + "/l");
  fs::create_symlink("deeper/../../tokenizer/vocab.txt", model_ + "/sub/v");
  ProcessResult push = Vusk({"push", "-s", store_, "-m", "links", "-t", "v1"});
  ASSERT_EQ(push.status, 0) << push.err;
  const std::string out = home_.path() + "/pulled";
  Pull("links", "v1", out);
  EXPECT_EQ(fs::read_symlink(out + "/l"), "sub/../config.json");
  EXPECT_EQ(fs::read_symlink(out + "/sub/v"), "deeper/../../tokenizer/vocab.txt");
  EXPECT_EQ(ReadAll(out + "/l"), ReadAll(model_ + "/config.json"));
  EXPECT_EQ(ReadAll(out + "/sub/v"), "a\nb\n");
}

TEST_F(ModelsCommandTest, AMissingCredentialHelperIsReportedAsSuch) {
  ASSERT_TRUE(
      harbor_->Seed({.repository = "models/m", .count = 1, .tag_prefix = "v", .in_registry = true}).has_value());
  // Without stored credentials, the tool consults Docker's config, whose credsStore names the
  // helper docker-credential-<name>.
  ASSERT_TRUE(vusk::config::ClearRepoCredentials(harbor_->HostPort()));
  ASSERT_TRUE(vusk::config::SetRepoNoTLS(harbor_->HostPort(), true));
  WriteFile(home_.path() + "/docker/config.json", R"({"credsStore": "nonexistent-helper"})");
  const std::string empty = home_.path() + "/empty";
  fs::create_directories(empty);
  ProcessResult r = Vusk({"pull", "-s", store_, "-m", "m", "-t", "v0", "-o", empty});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: fetching manifest v0: GET \"http://" + harbor_->HostPort() +
                       "/v2/models/m/manifests/v0\": error getting credentials - exec "
                       "docker-credential-nonexistent-helper: no such file or directory\n");
  // The failed pull wrote nothing into its target.
  EXPECT_TRUE(fs::is_empty(empty));
}

// A credential helper that never answers, and the child it started, end
// with a pull that an interrupt or a termination ends.
TEST_F(ModelsCommandTest, ASignalEndsAHungCredentialHelperWithThePull) {
  ASSERT_TRUE(
      harbor_->Seed({.repository = "models/m", .count = 1, .tag_prefix = "v", .in_registry = true}).has_value());
  ASSERT_TRUE(vusk::config::ClearRepoCredentials(harbor_->HostPort()));
  ASSERT_TRUE(vusk::config::SetRepoNoTLS(harbor_->HostPort(), true));
  WriteFile(home_.path() + "/docker/config.json", R"({"credsStore": "hang"})");
  const std::string bin = home_.path() + "/bin", pids = home_.path() + "/helper-pids";
  // The helper starts `sleep` in the background and writes its own pid and the sleep's pid to a
  // side file, which mv then moves into place. The reader therefore finds either no file or both
  // pids, then the helper waits forever.
  WriteFile(bin + "/docker-credential-hang",
            "#!/bin/sh\nsleep 3600 & echo $$ $! >\"$0.new\"; mv \"$0.new\" '" + pids + "'\nwait\n");
  ASSERT_EQ(chmod((bin + "/docker-credential-hang").c_str(), 0755), 0);
  const std::string empty = home_.path() + "/empty";
  fs::create_directories(empty);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(pids);
    e2e::LiveProcess pull(VUSK_PROGRAM, {"models", "pull", "-s", store_, "-m", "m", "-t", "v0", "-o", empty},
                          {.env = {{"PATH", bin + ":" + std::getenv("PATH")}}});
    pid_t helper = 0, child = 0;
    // The wait lasts until the sleep's pid appears or 20 seconds pass; until then the pull is
    // blocked on the helper.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !child && std::chrono::steady_clock::now() < end;) {
      std::ifstream(pids) >> helper >> child;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0) << pull.Err();
    pull.Signal(sig);
    // The pull's exit status must be 128 plus the signal, as a shell reports a death by that
    // signal.
    EXPECT_EQ(pull.Wait(std::chrono::seconds(20)), 128 + sig) << pull.Err();
    EXPECT_TRUE(testprocs::Gone(helper));
    EXPECT_TRUE(testprocs::Gone(child));
    // Sends SIGKILL to the process group numbered `helper`, so nothing from this round outlives
    // it, whatever the checks found.
    kill(-helper, SIGKILL);
  }
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(ModelsCommandTest, HttpTraceGoesToStandardErrorWithoutSecrets) {
  ProcessResult r = Vusk({"list", "-s", store_, "--repo-user", "alice", "--repo-pass", "alice-pw"},
                         {.env = {{"VUSK_HTTP_TRACE", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ContainsRegex("^[0-9-]+T[0-9:]+Z VUSK_HTTP_TRACE GetConn: 127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(r.err, HasSubstr(" VUSK_HTTP_TRACE GotFirstResponseByte\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("DNS")));  // an address needs no lookup
  EXPECT_THAT(r.err, Not(HasSubstr("alice-pw")));
  // The Basic authorization value is checked too, since the password could appear in it only
  // encoded.
  EXPECT_THAT(r.err, Not(HasSubstr(oci::Base64Encode("alice:alice-pw"))));
  EXPECT_THAT(r.out, Not(HasSubstr("VUSK_HTTP_TRACE")));
  // Of the values tried, only "1" turns tracing on; "true", "01", "1 " and empty leave standard
  // error empty.
  for (const char* off : {"true", "01", "1 ", ""}) {
    ProcessResult quiet = Vusk({"list", "-s", store_}, {.env = {{"VUSK_HTTP_TRACE", off}}});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << off;
  }
}

}  // namespace
