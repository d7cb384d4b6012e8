/*
 * Tests PushSource, the model directory walker and checker, on real trees built by MakeTree.
 * Visited records the relative paths Walk hands its visitor, which shows the traversal order and
 * the effect of exclude patterns. VerifyRootDir is checked for how it rewrites Dir and reports bad
 * roots, ValidateModelContent for its rules on weights files and config.json, and the free
 * functions isPathInsideRoot and isValidSymlink for how paths and link targets are judged against
 * the root.
 */
#include "vusk/operations/models/push_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "lib/base/strings.h"

namespace vusk::operations::models {
namespace {

using testing::MakeTree;
using testing::Node;
using testing::TempDir;

// The relative paths a walk hands to its visitor, with "/" after directories.
base::Result<std::vector<std::string>> Visited(const std::string& dir, std::vector<std::string> exclude) {
  // The third PushSource field is false in every test here.
  PushSource ps{dir, std::move(exclude), false};
  std::vector<std::string> out;
  auto r = ps.Walk([&](const std::string& rel, const WalkEntry& e) -> base::Result<void> {
    // Directories get a "/" so the expected lists tell them from files and links.
    out.push_back(rel + (e.IsDir() ? "/" : ""));
    return {};
  });
  // A walk error is passed on unchanged.
  if (!r) return base::Fail(r.error());
  return out;
}

// Names compare bytewise within each directory, so "Z.txt" precedes all lowercase names and "a"
// precedes "a-b" and "a.txt", and a directory is entered before its next sibling. Only empty
// directories are visited ("a/b/c/", "e/"), and the link "l" is reported as itself, without "/".
TEST(WalkTest, ByteOrderDepthFirst) {
  TempDir d;
  MakeTree(d.path(), {{"a/x.txt", "x"},
                      {"a.txt", "a"},
                      {"b.bin", "b"},
                      {"e/", ""},
                      {"l@a.txt", ""},
                      {"Z.txt", "z"},
                      {"a/b/c/", ""},
                      {"a-b", ""}});
  auto got = Visited(d.path(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"Z.txt", "a/b/c/", "a/x.txt", "a-b", "a.txt", "b.bin", "e/", "l"}));
}

// Patterns match the whole relative path and "*" does not cross "/": ".git*" removes ".git" with
// its contents and ".gitattributes" but keeps "sub/.gitignore", and "*.txt" keeps "sub/x.txt".
// Excluding a directory excludes everything below it, and "?" and bracket sets work as in glob
// patterns.
TEST(WalkTest, Exclusions) {
  struct Case {
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  } cases[] = {
      {{".git*"}, {"keep/", "sub/.gitignore", "sub/docs/r.md", "sub/x.txt", "top.txt"}},
      {{},
       {".git/HEAD", ".git/objects/", ".gitattributes", "keep/", "sub/.gitignore", "sub/docs/r.md", "sub/x.txt",
        "top.txt"}},
      {{"*.txt"},
       {".git/HEAD", ".git/objects/", ".gitattributes", "keep/", "sub/.gitignore", "sub/docs/r.md", "sub/x.txt"}},
      {{"sub/*.txt", "keep"},
       {".git/HEAD", ".git/objects/", ".gitattributes", "sub/.gitignore", "sub/docs/r.md", "top.txt"}},
      // A directory whose entries are all excluded is not empty: nothing at all.
      {{".git*", "sub/*", "top.txt", "keep"}, {}},
      {{"sub/docs", "sub/?gitignore", "[.k]*"}, {"sub/x.txt", "top.txt"}},
  };
  TempDir d;
  MakeTree(d.path(), {{".git/HEAD", "ref"},
                      {".git/objects/", ""},
                      {".gitattributes", "*"},
                      {"keep/", ""},
                      {"sub/.gitignore", "x"},
                      {"sub/docs/r.md", "r"},
                      {"sub/x.txt", "x"},
                      {"top.txt", "t"}});
  for (const Case& c : cases) {
    auto got = Visited(d.path(), c.exclude);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << base::Join(c.exclude, " ");
  }
  // An invalid pattern fails the walk even after a valid one, quoted in the message.
  auto bad = Visited(d.path(), {"nomatch", "["});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid exclude pattern '[': syntax error in pattern");
}

// The visitor's error comes back unwrapped and stops the walk after the first entry.
TEST(WalkTest, VisitorErrorEndsWalk) {
  TempDir d;
  MakeTree(d.path(), {{"a", "1"}, {"b", "2"}});
  PushSource ps{d.path(), {}, false};
  int calls = 0;
  auto r = ps.Walk([&](const std::string&, const WalkEntry&) -> base::Result<void> {
    ++calls;
    return base::Fail("stop");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST(VerifyRootDirTest, Checks) {
  TempDir d;
  PushSource empty{d.path(), {}, false};
  EXPECT_EQ(empty.VerifyRootDir().error().Message(), "directory is empty, nothing to push: " + d.path());

  // The message names the directory as given, before it is made absolute.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  PushSource dot{".", {}, false};
  EXPECT_EQ(dot.VerifyRootDir().error().Message(), "directory is empty, nothing to push: .");
  MakeTree(d.path(), {{"m/f", "x"}, {"m2@m", ""}});
  // VerifyRootDir rewrites Dir to an absolute path with ".." and the trailing slash resolved away,
  // as "m/../m/" becomes d/m.
  PushSource rel{"m/../m/", {}, false};
  EXPECT_TRUE(rel.VerifyRootDir());
  EXPECT_EQ(rel.Dir, d.path() + "/m");
  // A root that is itself a link is refused, though its target is a good directory.
  PushSource link{"m2", {}, false};
  EXPECT_EQ(link.VerifyRootDir().error().Message(), "model source directory is a symlink");
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  PushSource missing{d / "nope", {}, false};
  auto err = missing.VerifyRootDir().error();
  EXPECT_EQ(err.Message(), "open " + d / "nope" + ": no such file or directory");
  // The missing root keeps its not-exist cause, so callers can test it with IsNotExist.
  EXPECT_TRUE(base::IsNotExist(err));
  PushSource file{d / "m/f", {}, false};
  // A regular file as root fails when its entries are read.
  EXPECT_EQ(file.VerifyRootDir().error().Message(), "readdirent " + d / "m/f" + ": not a directory");
}

TEST(ValidateModelContentTest, Rules) {
  const std::string missing_config = "is missing a 'config.json' file (and model is not a GGUF model): open ";
  // A GGUF file needs no config.json, while .safetensors and .bin do; config.json must hold one
  // complete JSON value of any kind, so null and [] pass while empty text, a second value, single
  // quotes, a trailing comma, a cut-off literal or a leading zero fail. Extensions match
  // regardless of case, a directory or a .part file is no weights file, and a dangling link counts
  // by its name.
  struct Case {
    std::vector<Node> tree;
    std::string error;  // a part of the message; empty when valid
  } cases[] = {
      {{{"model.gguf", "g"}}, ""},
      {{{"model.safetensors", "w"}}, missing_config},
      {{{"model.safetensors", "w"}, {"config.json", R"({"a": [1, 2.5e3, true, null]})"}}, ""},
      {{{"model.bin", "w"}, {"config.json", " null\n"}}, ""},
      {{{"model.bin", "w"}, {"config.json", "[]"}}, ""},
      {{{"model.bin", "w"}, {"config.json", ""}},
       "'config.json' is not a valid JSON file: unexpected end of JSON input"},
      {{{"model.bin", "w"}, {"config.json", "{} {}"}},
       "'config.json' is not a valid JSON file: invalid character '{' after top-level value"},
      {{{"model.bin", "w"}, {"config.json", "{'a':1}"}},
       "'config.json' is not a valid JSON file: invalid character '\\'' looking for beginning of object key string"},
      {{{"model.bin", "w"}, {"config.json", "[1,]"}},
       "'config.json' is not a valid JSON file: invalid character ']' looking for beginning of value"},
      {{{"model.bin", "w"}, {"config.json", "tru"}}, "'config.json' is not a valid JSON file: unexpected end"},
      {{{"model.bin", "w"}, {"config.json", "{\"a\":01}"}}, "invalid character '1' after object key:value pair"},
      // Only the first weights file of a directory counts, and it hides the
      // rest of that directory, subdirectories included.
      {{{"a.bin", "w"}, {"b.gguf", "g"}}, missing_config},
      {{{"a.gguf", "g"}, {"b.bin", "w"}}, ""},
      {{{"a.bin", "w"}, {"sub/x.gguf", "g"}}, missing_config},
      {{{"a/x.gguf", "g"}, {"b.bin", "w"}}, ""},
      {{{"MODEL.BIN", "w"}, {"config.json", "{}"}}, ""},
      {{{"model.bin.part", "w"}, {"config.json", "{}"}},
       "is missing model weights (no .safetensors, .bin, .gguf files found)"},
      {{{"w.gguf/", ""}, {"config.json", "{}"}}, "is missing model weights"},
      // Exclusions play no part, and links count by name.
      {{{".git/model.gguf", "g"}}, ""},
      {{{"model.gguf@nowhere", ""}}, ""},
  };
  // Each case gets a fresh directory and excludes ".git*", to show that exclusions are ignored by
  // the check.
  for (const Case& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    PushSource ps{d.path(), {".git*"}, false};
    auto r = ps.ValidateModelContent();
    // Names the first node and, when present, the second with its content, for failure messages.
    std::string label = c.tree[0].spec + (c.tree.size() > 1 ? " " + c.tree[1].spec + "=" + c.tree[1].content : "");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << label << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << label << ": " << r.error().Message();
    }
  }
  // The full message: a prefix naming the directory in quotes, the missing-config text, then the
  // open error on the config's path.
  TempDir d;
  MakeTree(d.path(), {{"model.bin", "w"}});
  auto r = PushSource{d.path(), {}, false}.ValidateModelContent();
  EXPECT_EQ(r.error().Message(), "invalid model content: directory \"" + d.path() + "\" " + missing_config + d.path() +
                                     "/config.json: no such file or directory");
}

TEST(ValidateModelContentTest, ConfigThatIsAPipeIsRefusedWithoutWaiting) {
  TempDir d;
  MakeTree(d.path(), {{"model.bin", "w"}});
  // Opening a FIFO for reading would block until a writer appears, so the check must refuse it by
  // its type before opening.
  ASSERT_EQ(mkfifo((d / "config.json").c_str(), 0644), 0);
  auto r = PushSource{d.path(), {}, false}.ValidateModelContent();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("config.json: a named pipe, not a regular file"), std::string::npos)
      << r.error().Message();
}

// Paths are compared after lexical cleanup and by whole components: "/m/../m/x" is inside,
// "/m/a/../../x" leaves, "/m2" is not inside "/m", and "..cache" is a name, not a parent step.
TEST(PathTest, IsPathInsideRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/m", "/m", true},   {"/m/a/b", "/m", true}, {"/m/..cache", "/m", true}, {"/m/../m/x", "/m/", true},
      {"/m2", "/m", false}, {"/", "/m", false},     {"/other/x", "/m", false},  {"/m/a/../../x", "/m", false},
  };
  for (const Case& c : cases) {
    auto got = isPathInsideRoot(c.path, c.root);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.inside) << c.path << " in " << c.root;
  }
  // A relative path is an error, not a false answer.
  EXPECT_FALSE(isPathInsideRoot("rel", "/m"));
}

TEST(SymlinkTest, Rules) {
  TempDir outer;
  std::string root = outer / "m";
  // "..cache" checks that a name merely starting with ".." is not taken as climbing out.
  MakeTree(outer.path(), {{"other/f", "x"}, {"m/data/w.bin", "w"}, {"m/..cache/", ""}});
  struct Case {
    std::string link, target, error;
  } cases[] = {
      {"l", "data/w.bin", ""},
      {"data/up", "../data/w.bin", ""},
      {"self", ".", ""},
      {"cache", "..cache", ""},
      {"chain", "l", ""},
      {"out", "../other", "symlink points outside the source root directory " + root + "/out -> " + outer / "other"},
      {"abs", root + "/data/w.bin",
       "refusing to process absolute symlink with path " + root + "/abs and target " + root + "/data/w.bin"},
      {"dangling", "nope", "cannot evaluate symlink " + root + "/dangling"},
      {"loop", "loop", "cannot evaluate symlink " + root + "/loop"},
  };
  // All links are made before any check, so "chain" finds "l" already in place.
  for (const Case& c : cases) ASSERT_EQ(symlink(c.target.c_str(), (root + "/" + c.link).c_str()), 0);
  // Relative targets resolve from the link's own directory, as "data/up" reaching data/w.bin, and
  // chains are followed; an absolute target is refused even when it lies inside the root, and
  // dangling or looping links cannot be evaluated.
  for (const Case& c : cases) {
    auto got = isValidSymlink(root + "/" + c.link, root);
    if (c.error.empty()) {
      EXPECT_TRUE(got && *got) << c.link << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.link;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // A regular file is not a link, and the readlink error is passed on inside the message.
  auto not_link = isValidSymlink(root + "/data/w.bin", root);
  EXPECT_EQ(not_link.error().Message(),
            "cannot readlink symlink " + root + "/data/w.bin: readlink " + root + "/data/w.bin: invalid argument");
  // A link among the root's own parents does not make every target outside.
  ASSERT_EQ(symlink(root.c_str(), (outer / "alias").c_str()), 0);
  // value_or(false) makes an error count as a failure here too.
  EXPECT_TRUE(isValidSymlink(outer / "alias/l", outer / "alias").value_or(false));
}

}  // namespace
}  // namespace vusk::operations::models
