#include "lib/cli/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lib/base/file.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Pages are put in place whole: an old one is replaced as writing it in
// place would have replaced it (through a link, keeping its mode), and
// nothing but pages is left behind, also when a page cannot be written.
TEST(MarkdownTreeTest, PagesReplaceOldOnesWhole) {
  auto tmp = base::TempDir::Create(::testing::TempDir(), "md-");
  ASSERT_TRUE(tmp) << tmp.error().Message();
  const fs::path dir = tmp->path();
  auto root = Command::New("app", "An app");
  auto get = Command::New("get", "Get a thing");
  get->run = [](Command&, const Args&) -> base::Result<void> { return {}; };
  root->AddCommand(get);
  auto prepend = [](const std::string&) { return std::string(); };
  auto link = [](const std::string& name) { return name; };

  fs::create_directory(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "old.md") << "an old page that is longer than the new one";
  fs::permissions(dir / "elsewhere" / "old.md", fs::perms(0640));
  fs::create_symlink("elsewhere/old.md", dir / "app.md");
  // Held open, the old page shows whether it was rewritten in place.
  std::ofstream(dir / "app_get.md") << "old";
  auto old = base::OpenFile((dir / "app_get.md").string());
  ASSERT_TRUE(old);
  ASSERT_TRUE(GenMarkdownTreeCustom(*root, dir.string(), prepend, link));
  EXPECT_EQ(*base::ReadAll(old->get(), "old"), "old");
  EXPECT_THAT(Read(dir / "app_get.md"), ::testing::StartsWith("## app get\n"));

  EXPECT_TRUE(fs::is_symlink(dir / "app.md"));
  EXPECT_THAT(Read(dir / "elsewhere" / "old.md"), ::testing::StartsWith("## app\n"));
  EXPECT_EQ(ModeOf(dir / "elsewhere" / "old.md"), 0640u);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(ModeOf(dir / "app_get.md"), 0666u & ~mask);  // as the old one had
  EXPECT_EQ(Names(dir), (std::set<std::string>{"app.md", "app_get.md", "elsewhere"}));

  fs::remove(dir / "app.md");
  fs::create_directory(dir / "app.md");
  auto failed = GenMarkdownTreeCustom(*root, dir.string(), prepend, link);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "open " + (dir / "app.md").string() + ": is a directory");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"app.md", "app_get.md", "elsewhere"}));
}

}  // namespace
}  // namespace cli
