// `models pull` run as a user runs it, from a registry that serves what an
// attacker would: every case ends with status 1 and its error, and nothing
// is written outside the target directory or left in the temporary one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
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

// Each layer's descriptor is paired with the exact bytes served under its digest; Serve lists the
// descriptors in the manifest in this order.
struct Served {
  std::vector<std::pair<oci::Descriptor, std::string>> layers;
  // Applied to the manifest's text: what a crafted manifest changes.
  std::function<std::string(std::string)> edit = [](std::string m) { return m; };
};

struct Case {
  std::string name;
  Served served;
  std::string error;
  // What is served when it depends on the target's real path.
  std::function<Served(const std::string& target)> make = nullptr;
};
// Makes gtest print a failing parameter as its case name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Only the first occurrence is replaced. If `from` is absent, a non-fatal failure is recorded and
// the text comes back unchanged, so a change in the marshalled layout shows up as a failed
// expectation instead of a case that serves an untouched manifest.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Five bytes long, which is why the size edits below look for "\"size\":5,".
const std::string kFile = "hello";

// A single file layer titled "f", with the manifest's text passed through `edit`.
Served WithFileLayer(std::function<std::string(std::string)> edit) {
  return {{{ocitest::Blob(kFileLayerMediaType, kFile, "f"), kFile}}, std::move(edit)};
}

// An archive layer whose tar is cut after `size` bytes, gzip-compressed whole
// and announced with the digests of exactly those bytes.
Served TruncatedArchive(size_t size) {
  // TarGz also writes the uncompressed tar here. Tar works in 512-byte blocks: the "d/" header is
  // block 0, the "d/x" header is 512–1023, and its 2000 bytes are padded to 1024–3071. So 512,
  // 700, 1100 and 3072 cut after a header, inside one, inside the content, and just before the end
  // blocks.
  std::string tar;
  ocitest::TarGz({{ocitest::TarEntry::kDir, "d/", "", 0755}, {ocitest::TarEntry::kFile, "d/x", std::string(2000, 'x')}},
                 &tar);
  tar.resize(size);
  // The gzip stream itself is complete; only the tar inside it ends early.
  std::string gz = archive::GzipCompress(tar).value();
  return {{{ocitest::ArchiveLayer("d", gz, tar), gz}}};
}

// A file and the links `links` beside it.
Served FileAndLinks(const std::vector<ocitest::TarEntry>& links) {
  // The file layer titled "sub/f" makes "sub" exist in the target. The archive layer titled "."
  // unpacks at the target's root beside it.
  std::string tar;
  std::string gz = ocitest::TarGz(links, &tar);
  return {{{ocitest::Blob(kFileLayerMediaType, kFile, "sub/f"), kFile}, {ocitest::ArchiveLayer(".", gz, tar), gz}}};
}

// One archive layer titled `title` of `entries`.
Served ArchiveOf(const std::string& title, const std::vector<ocitest::TarEntry>& entries) {
  std::string tar;
  std::string gz = ocitest::TarGz(entries, &tar);
  return {{{ocitest::ArchiveLayer(title, gz, tar), gz}}};
}

// Each parameter runs in a fresh fixture with its own `root_`, so registries and configs never
// carry over between cases.
class HostilePullCommand : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // "served" is the tree the registry script serves from, "tmp" becomes TMPDIR, and
    // "work/outside" sits beside the target as the place nothing may reach.
    for (const char* d : {"home", "served/manifests", "served/blobs", "tmp", "work/target", "work/outside"}) {
      fs::create_directories(root_.path() + "/" + d);
    }
    // Gives the link cases a real file outside the target to aim at. Any change to it shows in the
    // snapshot comparison.
    std::ofstream(root_.path() + "/work/outside/secret") << "secret";
    setenv("HOME", (root_.path() + "/home").c_str(), 1);
    setenv("DOCKER_CONFIG", (root_.path() + "/home/docker").c_str(), 1);
    // Without this reset the config path could stay cached from before HOME was changed above.
    vusk::config::ResetConfigFilePathForTesting();
  }

  // Writes every layer blob and the model config blob under their digests, then writes the
  // manifest built from the layer descriptors and edited by `s.edit` as tag "v1". Only then does
  // it start the registry and mark its address as plain HTTP.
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
    // The port comes from the capture group of the script's "listening on" line.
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
  const std::string work = root_.path() + "/work";
  const std::string target = fs::canonical(work + "/target");
  ASSERT_TRUE(Serve(c.make ? c.make(target) : c.served));
  // Taken after the registry starts and before the pull, so only the pull's effects can differ.
  auto before = ocitest::Snapshot(work + "/outside");

  e2e::ProcessOptions options;
  options.env = {{"TMPDIR", root_.path() + "/tmp"}};
  options.cwd = work;
  auto r = e2e::RunProcess(
      VUSK_PROGRAM, {"models", "pull", "-s", host_ + "/proj", "-m", "m", "-t", "v1", "-o", work + "/target"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr(c.error));
  // Whatever the registry sent, nothing reaches the terminal that drives it.
  for (unsigned char ch : r.err) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << int(ch) << " in " << r.err;

  EXPECT_EQ(ocitest::Snapshot(work + "/outside"), before);
  // Only "outside" and "target" may exist under `work`. Any other entry was written beside them.
  for (const auto& [path, what] : ocitest::Snapshot(work)) {
    EXPECT_TRUE(path == "outside" || path == "target" || path.starts_with("outside/") || path.starts_with("target/"))
        << path;
    // A link left behind leads nowhere but into the target.
    if (what.starts_with("l ")) {
      // weakly_canonical resolves the link even when its destination does not exist.
      std::string resolved = fs::weakly_canonical(work + "/" + path).string();
      EXPECT_TRUE(resolved == target || resolved.starts_with(target + "/")) << path << " -> " << resolved;
    }
  }
  for (const auto& [path, what] : ocitest::Snapshot(work + "/target")) {
    // Names starting with ".vusk-" are what the pull leaves when it stops partway.
    EXPECT_FALSE(fs::path(path).filename().string().starts_with(".vusk-")) << "left behind: " << path;
  }
  EXPECT_TRUE(fs::is_empty(root_.path() + "/tmp")) << "a temporary file stays behind";
}

// The last argument names each generated test after Case::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePullCommand,
    ::testing::Values(
        // Far under the 4 MiB cap, and deep enough to exhaust any stack walked
        // by recursion.
        Case{"deep_annotation", WithFileLayer([](std::string m) {
               // Inserts a well-formed "deep" annotation whose value is 50000 nested empty arrays.
               // That is about 100 KB, and 50 times the nesting limit the expected message names.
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
               // The JSON escapes decode to a real CR LF inside the media type. The expected
               // message shows it escaped again.
               return Replace(m, "\"mediaType\":\"application/octet-stream\"",
                              "\"mediaType\":\"application/octet-stream\\r\\nX-Injected: 1\"");
             }),
             "Error: unmarshalling manifest: invalid descriptor: mediaType "
             "\"application/octet-stream\\r\\nX-Injected: 1\" is not a media type"},
        Case{"title_of_terminal_controls_with_a_wrong_size",
             {{{[] {
                  // The title carries raw escape sequences. The size is one more than the 5 bytes
                  // served, so the pull fails on size and the error must print the title escaped.
                  auto d = ocitest::Blob(kFileLayerMediaType, kFile, "ok\x1b[31mred\x1b]0;X\a");
                  d.size += 1;
                  return d;
                }(),
                kFile}}},
             "Error: pulling: \"ok\\x1b[31mred\\x1b]0;X\\a\": content size mismatch"},
        Case{"archive_cut_after_a_header", TruncatedArchive(512), "\"d\": reading archive: unexpected EOF"},
        Case{"archive_cut_in_a_header", TruncatedArchive(700), "\"d\": reading archive: unexpected EOF"},
        Case{"archive_cut_in_content", TruncatedArchive(1100), "\"d\": reading archive: unexpected EOF"},
        Case{"archive_without_its_end", TruncatedArchive(3072), "\"d\": reading archive: unexpected EOF"},
        // ".." after a link climbs from wherever the link points.
        Case{"link_climbs_back_through_a_link",
             FileAndLinks({{ocitest::TarEntry::kSymlink, "sub/up", ".."},
                           {ocitest::TarEntry::kSymlink, "l", "sub/up/../outside/secret"}}),
             "Error: pulling: unpacking \".\": no symbolic link allowed between "},
        // Absolute targets are followed as the kernel follows them, from "/".
        Case{"absolute_link_climbs_through_an_earlier_link",
             {},
             "Error: pulling: unpacking \".\": no symbolic link allowed between ",
             [](const std::string& out) {
               // `out` is the canonical target. Read as text, "out/a/b/c/s/../../../.." is just
               // `out`. Followed as the kernel does, "s" jumps to `out` first, and the four ".."
               // then climb four levels above the target.
               return ArchiveOf(".", {{ocitest::TarEntry::kSymlink, "a/b/c/s", out},
                                      {ocitest::TarEntry::kSymlink, "esc", out + "/a/b/c/s/../../../.."}});
             }},
        Case{"absolute_link_to_passwd_through_an_earlier_link",
             {},
             "Error: pulling: unpacking \".\": no symbolic link allowed between ",
             [](const std::string& out) {
               // As in the case above, except the path then descends into etc/passwd: as text it
               // stays inside the target, but resolved it names a file four levels above it.
               return ArchiveOf(".",
                                {{ocitest::TarEntry::kSymlink, "a/b/c/s", out},
                                 {ocitest::TarEntry::kSymlink, "passwd", out + "/a/b/c/s/../../../../etc/passwd"}});
             }},
        Case{"absolute_link_climbs_out_of_a_directory_layer",
             {},
             "Error: pulling: unpacking \"dir\": no symbolic link allowed between ",
             [](const std::string& out) {
               // The same climb inside a layer titled "dir": "s" points to out/dir, so the four
               // ".." end four levels above out/dir, while the text alone stays in it.
               return ArchiveOf("dir", {{ocitest::TarEntry::kDir, "dir/", "", 0755},
                                        {ocitest::TarEntry::kSymlink, "dir/a/b/c/s", out + "/dir"},
                                        {ocitest::TarEntry::kSymlink, "dir/esc", out + "/dir/a/b/c/s/../../../.."}});
             }},
        Case{"absolute_link_climbs_by_name",
             {},
             "/target/../outside/secret\" is outside of \"",
             [](const std::string& out) {
               // No link is followed here. The name itself climbs from the target into its sibling
               // "outside", to the file created by SetUp.
               return ArchiveOf(".", {{ocitest::TarEntry::kSymlink, "l", out + "/../outside/secret"}});
             }},
        Case{"relative_link_climbs_out_of_a_directory_layer",
             ArchiveOf("dir", {{ocitest::TarEntry::kDir, "dir/", "", 0755},
                               {ocitest::TarEntry::kSymlink, "dir/s", "."},
                               {ocitest::TarEntry::kSymlink, "dir/esc", "s/../.."}}),
             "Error: pulling: unpacking \"dir\": no symbolic link allowed between "},
        // An entry that is the layer's base itself would take its place.
        Case{"file_named_as_its_layer", ArchiveOf("dir", {{ocitest::TarEntry::kFile, "dir/.", "evil"}}),
             "/target/dir\" is a directory"},
        Case{"link_named_as_its_layer",
             ArchiveOf("dir",
                       {{ocitest::TarEntry::kDir, "dir/", "", 0755}, {ocitest::TarEntry::kSymlink, "dir/.", "/"}}),
             "/target/dir\" is outside of \""}),
    [](const auto& info) { return info.param.name; });

// A registry that sends its blobs to storage on another host, which asks for
// a token from a service of its own: each of the three hosts gets only its
// own credentials, and an error names the URL that failed.
TEST_F(HostilePullCommand, RedirectedBlobsGetOnlyTheirHostsCredentials) {
  // The colon in the password tests that Basic encoding keeps it, since `basic` below is built
  // from "user:password".
  const std::string blob = "weights", user = "u", password = "p:w";
  auto layer = ocitest::Blob(kFileLayerMediaType, blob, "f");
  std::ofstream(root_.path() + "/served/blobs/" + layer.digest) << blob;
  std::ofstream(root_.path() + "/served/blobs/" + modelConfigDescriptor().digest) << kModelConfigJSON;
  std::ofstream(root_.path() + "/served/manifests/v1") << *marshalManifest(buildManifestV1("m", {layer}));
  // The script prints three addresses on one line, which the pattern captures as three
  // space-separated words.
  auto ports = registry_.Start({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/redirect_auth.py",
                                root_.path() + "/served", user, password},
                               {}, "listening on (\\S+ \\S+ \\S+)");
  ASSERT_TRUE(ports) << ports.error().Message();
  auto hosts = base::Split(*ports, " ");  // registry, storage, token service
  ASSERT_EQ(hosts.size(), 3u);
  ASSERT_TRUE(vusk::config::SetRepoNoTLS(hosts[0], true));

  // Each pull gets its own directory, so the two outcomes cannot mix.
  auto pull = [&](const std::string& project, const std::string& into) {
    fs::create_directories(into);
    return e2e::RunProcess(VUSK_PROGRAM, {"models", "pull", "-s", hosts[0] + "/" + project, "-m", "m", "-t", "v1", "-o",
                                          into, "--repo-user", user, "--repo-pass", password});
  };
  auto ok = pull("proj", root_.path() + "/work/target/ok");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ocitest::ReadFile(root_.path() + "/work/target/ok/f"), blob);
  // In the "refused" project the storage host answers 401. The error must name the storage URL,
  // not the registry's.
  auto refused = pull("refused", root_.path() + "/work/target/refused");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: pulling: GET \"http://" + hosts[1] + "/storage/refused/m/sha256:"));
  EXPECT_THAT(refused.err, HasSubstr("response status code 401: unauthorized: token required"));

  // "seen SERVER METHOD PATH AUTHORIZATION" for every request.
  const std::string basic = "Basic " + oci::Base64Encode(user + ":" + password);
  // Maps each server to the set of Authorization values it received. Words from the fifth on are
  // rejoined because "Basic …" and "Bearer …" contain a space, and "-" stands for no header.
  std::map<std::string, std::set<std::string>> got;
  for (const auto& line : base::Split(registry_.Output(), "\n")) {
    auto w = base::Split(line, " ");
    if (w.size() < 5 || w[0] != "seen") continue;
    got[w[1]].insert(base::Join(std::vector<std::string>(w.begin() + 4, w.end()), " "));
  }
  // The registry saw only requests without credentials and with the user's Basic credentials.
  // Storage saw only its own bearer token. The token service never received an Authorization
  // header.
  EXPECT_EQ(got["registry"], (std::set<std::string>{"-", basic}));
  EXPECT_EQ(got["storage"], (std::set<std::string>{"-", "Bearer storage-token"}));
  EXPECT_EQ(got["token"], (std::set<std::string>{"-"}));
}

// The exit status and the peak resident memory of `vusk ARGS`, its standard
// error kept in `err`.
std::pair<int, long> RunMeasured(const std::vector<std::string>& args, const std::string& err) {
  // Runs the program directly rather than through e2e so that wait4 can return the child's
  // resource usage along with its status.
  pid_t pid = fork();
  if (pid == 0) {
    // Standard input and output go to /dev/null, and standard error goes to the file `err`.
    int null = open("/dev/null", O_RDWR);
    int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(null, 1);
    dup2(out, 2);
    std::vector<char*> argv{const_cast<char*>(VUSK_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VUSK_PROGRAM, argv.data());
    // Reached only if execv fails; 127 then becomes the returned status.
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // Returns -1 if the child cannot be waited for. A child killed by a signal reports 128 plus the
  // signal number.
  if (wait4(pid, &status, 0, &ru) != pid) return {-1, 0};
  // On Linux ru_maxrss is in kilobytes, hence the multiplication by 1024 to give bytes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_maxrss * 1024};
}

// Layers without a title are checked and dropped: the memory of a pull does
// not grow with how many of them a manifest lists.
TEST_F(HostilePullCommand, UntitledLayersTakeNoMemory) {
  // 120 layers of 4 MiB each. "many" lists 116 more of them than "few", 464 MiB in all.
  constexpr int64_t kSize = 4 << 20;
  constexpr int kMany = 120;
  fs::create_directories(root_.path() + "/served/generated");
  std::vector<oci::Descriptor> layers;
  for (int n = 0; n < kMany; ++n) {
    // 15 digits, a newline and the terminating NUL take 17 bytes. Each line is 16 bytes, so 65536
    // of them make a 1 MiB chunk.
    char line[17];
    snprintf(line, sizeof line, "%015d\n", n);
    std::string chunk;
    for (int i = 0; i < 65536; ++i) chunk += line;
    crypto::Sha256 hash;
    // Four passes over the 1 MiB chunk hash exactly kSize bytes, so the digest is that of the
    // chunk repeated four times.
    for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(chunk.size()))
      hash.Update(chunk.data(), chunk.size());
    oci::Descriptor d;
    d.media_type = "application/octet-stream";
    d.digest = "sha256:" + hash.HexDigest();
    d.size = kSize;
    // The file holds only the size and the index, not the 4 MiB of content.
    std::ofstream(root_.path() + "/served/generated/" + d.digest) << kSize << " " << n;
    layers.push_back(d);
  }
  // Writes a manifest that lists the first `count` generated layers, in order, under `tag`.
  auto serve = [&](const std::string& tag, size_t count) {
    std::vector<oci::Descriptor> listed(layers.begin(), layers.begin() + static_cast<long>(count));
    std::ofstream(root_.path() + "/served/manifests/" + tag) << *marshalManifest(buildManifestV1("m", listed));
  };
  serve("few", 4);
  serve("many", kMany);
  // Starts the registry; the layers are empty because the generated manifests above already exist.
  ASSERT_TRUE(Serve({}));  // its own manifest "v1" is not pulled here

  std::map<std::string, long> peak;
  for (const std::string tag : {"few", "many"}) {
    const std::string into = root_.path() + "/work/target/" + tag, err = root_.path() + "/" + tag + ".err";
    fs::create_directories(into);
    auto [status, rss] = RunMeasured({"models", "pull", "-s", host_ + "/proj", "-m", "m", "-t", tag, "-o", into}, err);
    EXPECT_EQ(status, 0) << ocitest::ReadFile(err);
    // None of these layers has a title, so the pull succeeds and writes nothing into the target.
    EXPECT_TRUE(fs::is_empty(into));
    peak[tag] = rss;
  }
  std::cout << "peak resident memory: " << peak["few"] / 1024 << " KiB with 4 layers of 4 MiB, " << peak["many"] / 1024
            << " KiB with " << kMany << "\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer the comparison of peak memory that follows is skipped; the figures are still
  // printed above.
  GTEST_SKIP() << "the sanitizers' own memory hides the pull's";
#endif
  // Before, each such layer was kept: 480 MiB more here.
  EXPECT_LT(peak["many"] - peak["few"], 32 << 20);
}

}  // namespace
