/*
 * Tests copySource and the pushSourceTarget it returns by building a model artifact from a real
 * directory tree and then checking the manifest, the layers and the bytes a fetch returns.
 * PythonView gives an outside check: it writes the manifest and each in-memory archive layer to
 * scratch files, lets Python hash them and open their gzip and tar data, and folds the printed
 * lines into a map that Field reads word by word. Fetched and ReadAll drive the target's Fetch and
 * Read until the stream ends. Later tests cover reproducible builds, layer order and sharing,
 * failure messages, a build run as another user in a forked child, and concurrent fetches.
 */
#include "vusk/operations/models/push_source_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "lib/crypto/sha256.h"
#include "vusk/operations/models/format.h"

namespace vusk::operations::models {
namespace {

using testing::MakeTree;
using testing::Node;
using testing::Quote;
using testing::Shell;
using testing::TempDir;

// At 120 bytes, plus the slash of a directory, this name does not fit the 100-byte name field of a
// ustar header, so the archive must carry it in a PAX path record, as the entry check below
// expects.
const std::string kLongName(120, 'n');

// Files, a nested empty directory, links, names that need escaping in JSON,
// a non-ASCII name and a name too long for a plain ustar header.
const std::vector<Node> kFixture = {
    {"a<b&c.txt", "escape me\n"},
    {"config.json", R"({"architectures":["X"]})"},
    {"d/e/empty/", ""},
    {"d/ln@../config.json", ""},
    {"empty.txt", ""},
    {"link\xc3\xa9@model.safetensors", ""},
    {"model.safetensors", std::string(300000, 'w')},
    {"na\xc3\xafve.txt", "na\xc3\xafve"},
    {kLongName + "/", ""},
};

// A failed read ends the loop just like end of stream, so the caller gets only the bytes read
// before it.
std::string ReadAll(oci::ReadStream& s) {
  std::string out;
  char buf[7000];  // an odd size, so that reads end mid-way through blobs
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Fetches by digest alone, with no size or media type set, and turns a failure into "error: " plus
// its message so that tests can compare success and failure as plain strings.
std::string Fetched(pushSourceTarget& t, const std::string& digest) {
  oci::Descriptor d;
  d.digest = digest;
  auto s = t.Fetch(base::Context::Background(), d);
  if (!s) return "error: " + s.error().Message();
  return ReadAll(**s);
}

// Every test build uses the same name, the ".git*" exclusion unless one is given, and format
// "v1.0.0", which also ends up in the manifest's annotations.
base::Result<CopySource> Build(const std::string& dir, std::vector<std::string> exclude = {".git*"}) {
  return copySource(base::Context::Background(), "team/model", dir, exclude, false, "v1.0.0");
}

// Independent reading of the artifact: sha256sum over the files, and Python's
// gzip and tarfile over every archive layer as fetched.
std::map<std::string, std::string> PythonView(const std::string& dir, pushSourceTarget& t, const TempDir& scratch) {
  // The manifest is saved as the exact bytes the target serves, so sha256sum of the file must
  // match the digest the build reports.
  std::string manifest_path = scratch / "manifest.json";
  testing::WriteFile(manifest_path, t.manifestJSON());
  // Only archive layers hold content in memory; each is written under its digest minus the
  // seven-character "sha256:" prefix, the name the script rebuilds with l['digest'][7:]. Plain
  // file layers are hashed straight from the model directory.
  for (const auto& [digest, layer] : t.layers()) {
    if (layer.content) testing::WriteFile(scratch / digest.substr(7), Fetched(t, digest));
  }
  // Each output line starts with a kind (manifest, file, blob, tar or entry), then, for all kinds
  // but manifest, the layer title, then space-separated values.
  std::string script = scratch / "check.py";
  testing::WriteFile(script, R"(
import gzip, hashlib, io, json, os, subprocess, sys, tarfile
dir, scratch, manifest_path = sys.argv[1:4]
raw = open(manifest_path, 'rb').read()
print('manifest', 'sha256:' + subprocess.run(['sha256sum', manifest_path], capture_output=True, text=True).stdout.split()[0])
m = json.loads(raw)
for i, l in enumerate(m['layers']):
    title = l['annotations']['org.opencontainers.image.title']
    if l['mediaType'] == 'application/octet-stream':
        out = subprocess.run(['sha256sum', os.path.join(dir, title)], capture_output=True, text=True).stdout
        print('file', title, 'sha256:' + out.split()[0], os.path.getsize(os.path.join(dir, title)))
        continue
    blob = open(os.path.join(scratch, l['digest'][7:]), 'rb').read()
    print('blob', title, 'sha256:' + hashlib.sha256(blob).hexdigest(), len(blob), blob[:10].hex())
    tar = gzip.decompress(blob)
    print('tar', title, 'sha256:' + hashlib.sha256(tar).hexdigest(), len(tar))
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        for e in t.getmembers():
            print('entry', title, repr((e.name, e.type.decode(), oct(e.mode), e.mtime, e.linkname, e.uid, e.gid,
                                        e.uname, e.gname, e.size, sorted(e.pax_headers))))
)");
  std::istringstream out(Shell("/usr/bin/python3 " + Quote(script) + " " + Quote(dir) + " " + Quote(scratch.path()) +
                               " " + Quote(manifest_path)));
  // Lines are keyed by kind and title, so the manifest's key is "manifest " with a trailing space.
  // Values are appended: a tar has one entry line per member, and the newline kept after each lets
  // a test compare the whole member list of a layer at once.
  std::map<std::string, std::string> view;
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::string kind, title;
    words >> kind;
    if (kind != "manifest") words >> title;
    std::string rest;
    std::getline(words, rest);
    // The substr drops the single space that >> leaves before the rest of the line.
    view[kind + " " + title] += rest.substr(rest.empty() ? 0 : 1) + (kind == "entry" ? "\n" : "");
  }
  return view;
}

// Returns the word at a zero-based index of a key's value, for example index 0 of "file x" is its
// digest and index 1 its size; a missing key yields a marker string, so an equality check prints
// what was absent.
std::string Field(const std::map<std::string, std::string>& view, const std::string& key, int index) {
  auto it = view.find(key);
  if (it == view.end()) return "<missing " + key + ">";
  std::istringstream words(it->second);
  std::string w;
  for (int i = 0; i <= index; ++i) words >> w;
  return w;
}

TEST(CopySourceTest, FixtureArtifactIsExact) {
  TempDir d, scratch;
  MakeTree(d.path(), kFixture);
  // A mode other than the usual 0755 shows that the archive entry copies the directory's own
  // permissions.
  chmod((d / "d/e/empty").c_str(), 0750);
  auto src = Build(d.path());
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->reference, "local");
  pushSourceTarget& t = *src->target;
  auto view = PythonView(d.path(), t, scratch);

  auto file = [&](const std::string& title, const std::string& json_title) {
    return R"({"mediaType":"application/octet-stream","digest":")" + Field(view, "file " + title, 0) + R"(","size":)" +
           Field(view, "file " + title, 1) + R"(,"annotations":{"org.opencontainers.image.title":")" + json_title +
           R"("}})";
  };
  // The expected JSON of an archive layer: digest and size belong to the compressed blob, while
  // the content digest annotation is the digest of the tar inside it.
  auto archive = [&](const std::string& title) {
    return R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
           Field(view, "blob " + title, 0) + R"(","size":)" + Field(view, "blob " + title, 1) +
           R"(,"annotations":{"io.deis.oras.content.digest":")" + Field(view, "tar " + title, 0) +
           R"(","io.deis.oras.content.unpack":"true","org.opencontainers.image.title":")" + title + R"("}})";
  };
  // Files and empty directories appear sorted by title in byte order, so "na\xc3\xafve.txt"
  // precedes the long name because 'a' is below 'n'; links are not layers of their own but go into
  // the "." archive, which comes last. config.json is an ordinary file layer, while the config
  // descriptor carries 2 bytes of inline data.
  std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.quavix.vusk.model.v1+json",)"
      R"("config":{"mediaType":"application/vnd.quavix.vusk.model.config.v1+json",)"
      R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2,"data":"e30="},)"
      R"("layers":[)" +
      file("a<b&c.txt", "a\\u003cb\\u0026c.txt") + "," + file("config.json", "config.json") + "," +
      archive("d/e/empty") + "," + file("empty.txt", "empty.txt") + "," +
      file("model.safetensors", "model.safetensors") + "," + file("na\xc3\xafve.txt", "na\xc3\xafve.txt") + "," +
      archive(kLongName) + "," + archive(".") +
      R"(],"annotations":{"com.quavix.vusk.model.format":"v1.0.0","com.quavix.vusk.model.name":"team/model",)"
      R"("org.opencontainers.image.created":"2000-01-01T00:00:00Z"}})";
  EXPECT_EQ(t.manifestJSON(), want);
  // The reported digest must equal an outside sha256 of the served manifest bytes, and the
  // descriptor's size must equal their length.
  EXPECT_EQ(src->manifest_digest, Field(view, "manifest ", 0));
  EXPECT_EQ(t.manifestDescriptor().digest, src->manifest_digest);
  EXPECT_EQ(t.manifestDescriptor().size, static_cast<int64_t>(want.size()));
  // A zero-byte file still becomes its own file layer, with a digest computed over no bytes.
  EXPECT_EQ(Field(view, "file empty.txt", 0),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Archive layers: fixed gzip header, tar entries relative to the model
  // directory with the fixed instant, no owners, PAX only where needed.
  for (const char* title : {"d/e/empty", ".", kLongName.c_str()}) {
    // Index 2 of a blob line is the hex of its first ten bytes, printed by blob[:10].hex().
    EXPECT_EQ(Field(view, std::string("blob ") + title, 2),
              "1f8b0800000000000"
              "4ff")
        << title;
  }
  // 1536 bytes is three 512-byte tar blocks: the single directory header and the two zero blocks
  // that end an archive.
  EXPECT_EQ(Field(view, "tar d/e/empty", 1), "1536");
  // Each tuple is name, type flag, mode, mtime, link target, uid, gid, user and group names, size
  // and the sorted PAX header keys; type '5' is a directory, and an empty key list means the entry
  // fit a plain ustar header.
  EXPECT_EQ(view["entry d/e/empty"], "('d/e/empty', '5', '0o750', 946684800, '', 0, 0, '', '', 0, [])\n");
  EXPECT_EQ(view["entry " + kLongName],
            "('" + kLongName + "', '5', '0o755', 946684800, '', 0, 0, '', '', 0, ['path'])\n");
  // Both links sit in one "." archive in walk order, as type '2' entries with their targets as
  // written; the non-ASCII name gets a PAX path record although it is short.
  EXPECT_EQ(view["entry ."],
            "('d/ln', '2', '0o777', 946684800, '../config.json', 0, 0, '', '', 0, [])\n"
            "('link\u00e9', '2', '0o777', 946684800, 'model.safetensors', 0, 0, '', '', 0, ['path'])\n");

  // The raw tar of the empty directory: one header block and two end blocks.
  const layerInfo* dir_layer = nullptr;
  // Layers are keyed by digest, so the directory layer is found by its title annotation instead.
  for (const auto& [digest, layer] : t.layers())
    if (layer.isDir && layer.descriptor.annotations.at(kTitleAnnotation) == "d/e/empty") dir_layer = &layer;
  ASSERT_NE(dir_layer, nullptr);
  // The layer keeps the absolute path of the directory on disk.
  EXPECT_EQ(dir_layer->path, d / "d/e/empty");
  testing::WriteFile(scratch / "dir.gz", *dir_layer->content);
  // od prints each byte of the first 512-byte header as a character or escape, and tr squeezes the
  // padding, so each field reads as single-spaced characters such as " d / e / ...".
  std::string header = Shell("gzip -dc " + Quote(scratch / "dir.gz") + " | head -c 512 | od -An -c -w512 | tr -s ' '");
  EXPECT_NE(header.find(" d / e / e m p t y / \\0"), std::string::npos) << header;
  // The mode field holds 0000750, the uid, gid and size fields are all zero, and the mtime field
  // follows, each ended by a NUL.
  EXPECT_NE(header.find(" 0 0 0 0 7 5 0 \\0 0 0 0 0 0 0 0 \\0 0 0 0 0 0 0 0 \\0 0 0 0 0 0 0 0 0 0 0 0 \\0 "
                        "0 7 0 3 3 2 4 1 6 0 0 \\0"),
            std::string::npos)
      << header;
  // The type flag of a directory.
  EXPECT_NE(header.find(" 5 \\0"), std::string::npos);
  // The ustar magic, NUL-ended, followed by the version "00".
  EXPECT_NE(header.find(" u s t a r \\0 0 0 "), std::string::npos);
}

TEST(CopySourceTest, BuildsAreReproducible) {
  TempDir d;
  MakeTree(d.path(), kFixture);
  auto first = Build(d.path());
  ASSERT_TRUE(first) << first.error().Message();
  // New times on everything and a fresh build give the same bytes.
  const timespec later[2] = {{1967000000, 0}, {1967000000, 0}};
  // AT_SYMLINK_NOFOLLOW changes the links' own times, not their targets'; the iterator does not
  // yield the root itself, so it is stamped separately below.
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.path())) {
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), later, AT_SYMLINK_NOFOLLOW), 0) << e.path();
  }
  ASSERT_EQ(utimensat(AT_FDCWD, d.path().c_str(), later, 0), 0);
  auto second = Build(d.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->target->manifestJSON(), second->target->manifestJSON());
  EXPECT_EQ(first->manifest_digest, second->manifest_digest);
  // Equal sizes plus every digest of the first map found in the second mean both maps hold the
  // same keys.
  ASSERT_EQ(first->target->layers().size(), second->target->layers().size());
  for (const auto& [digest, layer] : first->target->layers()) {
    ASSERT_TRUE(second->target->layers().contains(digest));
    // File layers carry no content in memory, since they are read from disk at fetch time, so only
    // archive bytes can be compared here.
    if (layer.content) {
      EXPECT_EQ(*layer.content, *second->target->layers().at(digest).content);
    }
  }
}

TEST(CopySourceTest, LayerEdgeCases) {
  TempDir d;
  // "z@braces" makes a link named z pointing at braces; a-copy and b-copy have equal bytes, and
  // "{}" equals the config's content.
  MakeTree(d.path(), {{"b-copy", "same"}, {"a-copy", "same"}, {"braces", "{}"}, {"z@braces", ""}});
  auto src = Build(d.path());
  ASSERT_TRUE(src) << src.error().Message();
  pushSourceTarget& t = *src->target;
  auto manifest = oci::ParseManifest(t.manifestJSON());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->layers.size(), 4u);
  // Equal contents: two layers in walk order, one map entry (the later file).
  EXPECT_EQ(manifest->layers[0].annotations[kTitleAnnotation], "a-copy");
  EXPECT_EQ(manifest->layers[1].annotations[kTitleAnnotation], "b-copy");
  // Both copies get separate layers with one digest, and the layers map, keyed by digest, keeps
  // the path of b-copy, which the walk visits after a-copy.
  EXPECT_EQ(manifest->layers[0].digest, manifest->layers[1].digest);
  EXPECT_EQ(t.layers().at(manifest->layers[0].digest).path, d / "b-copy");
  EXPECT_EQ(Fetched(t, manifest->layers[0].digest), "same");
  // A file holding "{}" is the config's content.
  EXPECT_EQ(manifest->layers[2].digest, modelConfigDescriptor().digest);
  EXPECT_EQ(manifest->layers[2].size, 2);
  EXPECT_EQ(Fetched(t, modelConfigDescriptor().digest), "{}");
  // The link layer comes last whatever the names.
  EXPECT_EQ(manifest->layers[3].annotations[kTitleAnnotation], ".");
  EXPECT_EQ(manifest->layers[3].media_type, kArchiveLayerMediaType);
  // The link archive is built from the model root, hence its path is the directory itself.
  EXPECT_EQ(t.layers().at(manifest->layers[3].digest).path, d.path());

  // Nothing left after exclusions: config and manifest alone.
  auto none = Build(d.path(), {"*"});
  ASSERT_TRUE(none);
  EXPECT_NE(none->target->manifestJSON().find(R"("layers":[],)"), std::string::npos);
  EXPECT_TRUE(none->target->layers().empty());
  // No links, no link layer.
  auto no_links = Build(d.path(), {"z"});
  ASSERT_TRUE(no_links);
  EXPECT_EQ(no_links->target->manifestJSON().find(R"(":".")"), std::string::npos);
}

TEST(CopySourceTest, Failures) {
  // The model directory and, beside it, a directory a link may not reach.
  TempDir top;
  MakeTree(top.path(), {{"model/f", "x"}, {"outside/", ""}});
  const std::string dir = top / "model";
  // The directory does not exist, yet the error is about the format, so the format is checked
  // before the directory is touched.
  auto bad_format = copySource(base::Context::Background(), "m", dir + "/missing", {}, false, "v1.0");
  ASSERT_FALSE(bad_format);
  EXPECT_EQ(bad_format.error().Message(), "invalid format: v1.0");

  // The link resolves to a sibling of the model directory; the expected error names both the link
  // and its resolved target.
  ASSERT_EQ(symlink("../outside", (dir + "/escape").c_str()), 0);
  auto outside = Build(dir);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "building layers: failed to determine symlink validity: symlink points outside the source root "
            "directory " +
                dir + "/escape -> " + top / "outside");
  // Each fault is removed before the next case so that only one is present at a time.
  ASSERT_EQ(unlink((dir + "/escape").c_str()), 0);

  // A named pipe is refused, not opened (opening it would wait for a writer).
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
  auto pipe = Build(dir);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(),
            "building layers: computing file descriptor: " + dir + "/pipe is a named pipe, not a regular file");
  ASSERT_EQ(unlink((dir + "/pipe").c_str()), 0);

  // The context is canceled before the call, and the returned error must still match ErrCanceled
  // under Is, whatever wrapping it gets.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto canceled = copySource(ctx, "m", dir, {}, false, "v1.0.0");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled())) << canceled.error().Message();

  std::string inner;
  // A failure inside the tar callback comes back wrapped as "writing to tar: " followed by its
  // message.
  auto failed = writeToTarGzipLayer(
      "t", [](archive::TarWriter&) -> base::Result<void> { return base::Fail("boom"); }, inner);
  EXPECT_EQ(failed.error().Message(), "writing to tar: boom");
}

// A user who cannot read files of mode 0000: root becomes "nobody" in a
// child for that. Ends the child when it cannot switch.
void BecomeUser() {
  // setgid must come first, since once the uid is no longer root the process may not change its
  // group; a process that is not root keeps its identity.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
}

// Where that user can reach a tree: the temporary directory, unless it lies
// under one closed to others (as `mktemp -d` makes them), else /tmp or
// /var/tmp; "" when none will do.
std::string ReachableByUser() {
  // Each candidate is probed in a forked child that switches users and checks search permission;
  // the first that passes is returned.
  for (std::string dir : {::testing::TempDir(), std::string("/tmp"), std::string("/var/tmp")}) {
    pid_t pid = fork();
    if (pid == 0) {
      BecomeUser();
      _exit(access(dir.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    // Only a normal exit with 0 counts; exit 2 from a failed switch or 1 from access both reject
    // the directory.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return dir;
  }
  return "";
}

// The message of building `dir` as that user.
std::string BuildAsUser(const std::string& dir) {
  // The child builds as the other user and sends the message through a pipe, its only way back to
  // the parent.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    BecomeUser();
    auto built = Build(dir);
    std::string msg = built ? "built" : built.error().Message();
    (void)!write(out[1], msg.data(), msg.size());
    // _exit skips the exit handlers and test framework teardown the child inherited from the
    // parent.
    _exit(0);
  }
  // The parent closes its write end, so read returns 0 once the child exits and closes its own;
  // with it left open the loop would never end.
  close(out[1]);
  std::string msg;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return msg;
}

TEST(CopySourceTest, TheFirstFailingEntryInWalkOrderIsReported) {
  std::string base = ReachableByUser();
  if (base.empty()) GTEST_SKIP() << "no directory that user 65534 can reach (TMPDIR, /tmp, /var/tmp)";
  TempDir d(base);
  MakeTree(d.path(), {{"a.bin", "weights"}, {"b.bin", "more"}, {"config.json", "{}"}});
  // Lets the other user list and enter the tree, while b.bin with mode 0 stays unreadable to it.
  chmod(d.path().c_str(), 0755);
  chmod((d / "b.bin").c_str(), 0);
  // Its parent exists wherever the temporary directory is.
  ASSERT_EQ(symlink("..", (d / "z-escape").c_str()), 0);
  // b.bin, unreadable, comes before the link: its read error is the one,
  // although the walk meets the bad link before the files are hashed.
  EXPECT_EQ(BuildAsUser(d.path()),
            "building layers: computing file descriptor: open " + d / "b.bin" + ": permission denied");
  // "a-escape" sorts before "a.bin" because '-' is below '.', so the bad link now comes first and
  // its error is the one reported; rfind with position 0 tests a prefix, since the resolved target
  // depends on where the tree lies.
  ASSERT_EQ(rename((d / "z-escape").c_str(), (d / "a-escape").c_str()), 0);
  EXPECT_EQ(BuildAsUser(d.path()).rfind("building layers: failed to determine symlink validity: symlink points "
                                        "outside the source root directory " +
                                            d / "a-escape -> ",
                                        0),
            0u);
}

TEST(PushSourceTargetTest, ResolveFetchExists) {
  TempDir d;
  MakeTree(d.path(), {{"f", "file bytes"}, {"e/", ""}});
  auto src = Build(d.path());
  ASSERT_TRUE(src);
  pushSourceTarget& t = *src->target;
  auto ctx = base::Context::Background();
  EXPECT_EQ(t.ref(), "local");
  // Both an empty reference and "local" resolve to the manifest, with its bytes as the
  // descriptor's data.
  for (const char* ref : {"", "local"}) {
    auto r = t.Resolve(ctx, ref);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->digest, src->manifest_digest);
    EXPECT_EQ(r->data, t.manifestJSON());
  }
  // Any other reference, even the manifest's own digest, is not found.
  for (std::string ref : {std::string("latest"), src->manifest_digest}) {
    auto r = t.Resolve(ctx, ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown reference " + ref + ": not found");
    EXPECT_TRUE(base::IsNotFound(r.error()));
  }
  std::string unknown = crypto::Sha256Digest("nothing");
  EXPECT_EQ(Fetched(t, unknown), "error: " + unknown + ": not found");
  oci::Descriptor u;
  u.digest = unknown;
  EXPECT_TRUE(base::IsNotFound(t.Fetch(ctx, u).error()));
  // Exists answers false for an unknown digest and true below for the manifest, the config and a
  // file's contents.
  EXPECT_FALSE(*t.Exists(ctx, u));
  for (const std::string& digest :
       {src->manifest_digest, modelConfigDescriptor().digest, crypto::Sha256Digest("file bytes")}) {
    oci::Descriptor known;
    known.digest = digest;
    EXPECT_TRUE(*t.Exists(ctx, known)) << digest;
  }
  EXPECT_EQ(Fetched(t, src->manifest_digest), t.manifestJSON());
  // A file layer is read afresh from the file at fetch time.
  EXPECT_EQ(Fetched(t, crypto::Sha256Digest("file bytes")), "file bytes");
  ASSERT_EQ(unlink((d / "f").c_str()), 0);
  // After the file is removed, fetching its digest fails with the open error, so nothing of it was
  // kept at build time.
  EXPECT_EQ(Fetched(t, crypto::Sha256Digest("file bytes")), "error: open " + d / "f" + ": no such file or directory");
}

TEST(PushSourceTargetTest, ConcurrentFetchesAreIndependent) {
  TempDir d;
  // 3 << 20 is 3145728 bytes, plus "end", so each fetch of big takes hundreds of 7000-byte reads;
  // small, the empty directory e and the link archive for l make the other layers.
  MakeTree(d.path(), {{"big", std::string(3 << 20, 'b') + "end"}, {"small", "s"}, {"e/", ""}, {"l@small", ""}});
  auto src = Build(d.path());
  ASSERT_TRUE(src);
  pushSourceTarget& t = *src->target;
  std::vector<std::string> digests = {src->manifest_digest, modelConfigDescriptor().digest};
  for (const auto& [digest, layer] : t.layers()) digests.push_back(digest);
  ASSERT_EQ(digests.size(), 6u);
  std::atomic<int> good = 0, bad = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Thread i starts i places along the list, so the threads fetch different digests at the same
    // moment.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        for (size_t k = 0; k < digests.size(); ++k) {
          // Each fetched stream must hash back to the digest it was fetched by.
          const std::string& digest = digests[(k + i) % digests.size()];
          (crypto::Sha256Digest(Fetched(t, digest)) == digest ? good : bad)++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  // 3 threads times 5 rounds times 6 digests gives 90 good fetches.
  EXPECT_EQ(good, 3 * 5 * 6);
}

}  // namespace
}  // namespace vusk::operations::models
