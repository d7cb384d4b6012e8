// The layers of src/ as their #include lines show them: a library knows nothing
// of what is built on it, the libraries keep their order among themselves, and
// the subsystems (and, inside src/vusk, the model store and the support
// commands) stay apart but for the one place that puts the command tree
// together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
  std::vector<std::string> layers;     // directories or files of src/, by prefix
  std::vector<std::string> forbidden;  // what they must not include
};

// The parts of src/vusk that serve the model store and those that collect
// support bundles meet only where the command tree is put together.
const std::vector<std::string> kModelStore = {
    "vusk/commands/models/", "vusk/commands/repo/",           "vusk/operations/models/", "vusk/operations/repo/",
    "vusk/config/",          "vusk/operations/registry_http", "vusk/operations/trace",
};
const std::vector<std::string> kSupport = {"vusk/commands/support/", "vusk/operations/support/"};

const Rule kRules[] = {
    {{"lib/"}, {"runtime/", "vusk/", "amt/"}},
    {{"runtime/"}, {"vusk/", "amt/"}},
    {{"amt/"}, {"vusk/"}},
    {{"vusk/"}, {"amt/"}},
    {kModelStore, kSupport},
    {kSupport, kModelStore},
};

// The order inside src/lib: what each library may include besides its own
// files. base is at the bottom; a library that is not listed has no place yet.
const std::map<std::string, std::set<std::string>> kLibraries = {
    {"base", {}},
    {"archive", {"base"}},
    {"cli", {"base"}},
    {"crypto", {"base"}},
    {"json", {"base"}},
    {"term", {"base"}},
    {"yaml", {"base", "json"}},
    {"http", {"base", "crypto"}},
    {"oci", {"archive", "base", "crypto", "http", "json"}},
    {"kube", {"base", "crypto", "http", "json", "yaml"}},
    {"bundle", {"archive", "base", "crypto", "http", "json", "oci", "yaml"}},
};

// The composition: the command tree attaches the amt group.
const std::pair<std::string, std::string> kAllowed[] = {
    {"vusk/commands/commands.cpp", "amt/commands/commands.h"},
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool StartsWithAny(const std::string& s, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return StartsWith(s, p); });
}

// The library of a path under src/lib ("oci" for "lib/oci/copy.h"), or "".
std::string Library(const std::string& path) {
  if (!StartsWith(path, "lib/")) return "";
  size_t slash = path.find('/', 4);
  return slash == std::string::npos ? "" : path.substr(4, slash - 4);
}

// Whether an include inside src/lib keeps the order of the libraries.
bool KeepsLibraryOrder(const std::string& from, const std::string& to) {
  std::string a = Library(from), b = Library(to);
  if (a.empty() || b.empty() || a == b) return true;
  auto it = kLibraries.find(a);
  return it != kLibraries.end() && it->second.count(b) > 0;
}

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
      bool crosses = !KeepsLibraryOrder(from, to);
      for (const Rule& rule : kRules)
        crosses = crosses || (StartsWithAny(from, rule.layers) && StartsWithAny(to, rule.forbidden));
      if (crosses && !allowed) found.push_back(from + ":" + std::to_string(number) + " includes " + to);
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
      // Inside src/lib: yaml sits on json, never the other way; base includes
      // no other library, and a new library has no place until it is given one.
      {"lib/yaml/node.h", "#include \"lib/json/value.h\"\n#include \"lib/base/ok.h\"\n"},
      {"lib/json/value.h", "#include \"lib/base/ok.h\"\n#include \"lib/yaml/node.h\"\n"},
      {"lib/base/process.cpp", "#include \"lib/base/ok.h\"\n#include \"lib/json/value.h\"\n"},
      {"lib/fresh/f.h", "#include \"lib/base/ok.h\"\n"},
      // The model store and the support commands keep apart; both may use
      // what src/vusk holds for all.
      {"vusk/identity.h", ""},
      {"vusk/operations/support/s.h", "#include \"vusk/identity.h\"\n#include \"vusk/config/config.h\"\n"},
      {"vusk/config/config.h", "#include \"vusk/identity.h\"\n"},
      {"vusk/commands/models/m.cpp", "#include \"vusk/config/config.h\"\n#include \"vusk/operations/support/s.h\"\n"},
  };
  for (const auto& [path, text] : tree) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << text;
  }
  size_t scanned = 0;
  EXPECT_THAT(
      Violations(src, &scanned),
      ::testing::ElementsAre("amt/a.h:1 includes vusk/v.h", "lib/base/process.cpp:2 includes lib/json/value.h",
                             "lib/base/relative.cpp:1 includes amt/a.h", "lib/base/up.cpp:2 includes runtime/log/log.h",
                             "lib/fresh/f.h:1 includes lib/base/ok.h", "lib/json/value.h:2 includes lib/yaml/node.h",
                             "runtime/log/log.h:1 includes amt/a.h",
                             "vusk/commands/models/m.cpp:2 includes vusk/operations/support/s.h",
                             "vusk/commands/other.cpp:2 includes amt/commands/commands.h",
                             "vusk/operations/support/s.h:2 includes vusk/config/config.h"));
  EXPECT_EQ(scanned, std::size(tree));
  fs::remove_all(src);
}

}  // namespace
