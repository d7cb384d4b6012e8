// The layers of src/ as their #include lines show them: a library knows nothing
// of what is built on it, and the subsystems stay apart but for the one place
// that puts the command tree together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
  std::string layer;                   // a directory of src/, with its slash
  std::vector<std::string> forbidden;  // what it must not include
};

const Rule kRules[] = {
    {"lib/", {"runtime/", "vusk/", "amt/"}},
    {"runtime/", {"vusk/", "amt/"}},
    {"amt/", {"vusk/"}},
    {"vusk/", {"amt/"}},
};

// The composition: the command tree attaches the amt group.
const std::pair<std::string, std::string> kAllowed[] = {
    {"vusk/commands/commands.cpp", "amt/commands/commands.h"},
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The file of src/ an include line names, relative to src/, or "" for one from
// elsewhere (the system, a library). Quoted names are looked up beside the
// including file first, as the compiler does.
std::string Target(const fs::path& src, const fs::path& file, const std::string& name, bool quoted) {
  std::vector<fs::path> candidates;
  if (quoted) candidates.push_back((file.parent_path() / name).lexically_normal());
  candidates.push_back((src / name).lexically_normal());
  for (const fs::path& c : candidates) {
    std::string rel = c.lexically_relative(src).generic_string();
    if (!rel.empty() && !StartsWith(rel, "..") && fs::is_regular_file(c)) return rel;
  }
  return "";
}

// "FILE:LINE includes TARGET" for every include that crosses a layer the wrong
// way; `scanned` counts the files read.
std::vector<std::string> Violations(const fs::path& src, size_t* scanned) {
  std::vector<std::string> found;
  *scanned = 0;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src))
    if (entry.is_regular_file() && (entry.path().extension() == ".h" || entry.path().extension() == ".cpp"))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    ++*scanned;
    std::string from = file.lexically_relative(src).generic_string();
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      size_t i = line.find_first_not_of(" \t");
      if (i == std::string::npos || line[i] != '#') continue;
      i = line.find_first_not_of(" \t", i + 1);
      if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
      i = line.find_first_not_of(" \t", i + 7);
      if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) continue;
      size_t end = line.find(line[i] == '"' ? '"' : '>', i + 1);
      if (end == std::string::npos) continue;
      std::string to = Target(src, file, line.substr(i + 1, end - i - 1), line[i] == '"');
      if (to.empty()) continue;
      bool allowed = false;
      for (const auto& [a, b] : kAllowed) allowed = allowed || (from == a && to == b);
      for (const Rule& rule : kRules) {
        if (allowed || !StartsWith(from, rule.layer)) continue;
        for (const std::string& f : rule.forbidden)
          if (StartsWith(to, f)) found.push_back(from + ":" + std::to_string(number) + " includes " + to);
      }
    }
  }
  return found;
}

TEST(LayeringTest, SourceTreeKeepsItsLayers) {
  size_t scanned = 0;
  EXPECT_THAT(Violations(fs::path(VUSK_SOURCE_DIR) / "src", &scanned), ::testing::IsEmpty());
  EXPECT_GT(scanned, 100u) << "the scan missed the tree";
}

TEST(LayeringTest, FindsWhatCrossesALayer) {
  fs::path src = fs::path(::testing::TempDir()) / ("layering-" + std::to_string(::getpid()));
  fs::remove_all(src);
  const std::pair<std::string, std::string> tree[] = {
      {"lib/base/ok.h", "#include <vector>\n#include \"lib/base/other.h\"\n#include \"yaml.h\"\n"},
      {"lib/base/other.h", "// #include \"vusk/v.h\" in a comment is no include\n"},
      {"lib/base/up.cpp", "#include \"lib/base/ok.h\"\n  #  include \"runtime/log/log.h\"\n"},
      {"lib/base/relative.cpp", "#include \"../../amt/a.h\"\n"},
      {"runtime/log/log.h", "#include <amt/a.h>\n"},
      {"amt/a.h", "#include \"vusk/v.h\"\n"},
      {"vusk/v.h", "#include \"lib/base/ok.h\"\n#include \"runtime/log/log.h\"\n"},
      {"vusk/commands/commands.cpp", "#include \"amt/commands/commands.h\"\n"},
      {"vusk/commands/other.cpp", "#include \"vusk/v.h\"\n#include \"amt/commands/commands.h\"\n"},
      {"amt/commands/commands.h", "#include \"lib/base/ok.h\"\n"},
  };
  for (const auto& [path, text] : tree) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << text;
  }
  size_t scanned = 0;
  EXPECT_THAT(Violations(src, &scanned),
              ::testing::ElementsAre("amt/a.h:1 includes vusk/v.h", "lib/base/relative.cpp:1 includes amt/a.h",
                                     "lib/base/up.cpp:2 includes runtime/log/log.h",
                                     "runtime/log/log.h:1 includes amt/a.h",
                                     "vusk/commands/other.cpp:2 includes "
                                     "amt/commands/commands.h"));
  EXPECT_EQ(scanned, std::size(tree));
  fs::remove_all(src);
}

}  // namespace
