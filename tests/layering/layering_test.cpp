// The layers of src/ as their #include lines show them: a library knows nothing
// of what is built on it, the libraries keep their order among themselves, and
// the subsystems (and, inside src/vusk, the model store and the support
// commands) stay apart but for the one place that puts the command tree
// together. Beside the layers: a private header stays in its directory, and
// only src/lib/base opens files and starts programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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

// Headers private to a directory, and the directory that may include them.
const std::pair<std::string, std::string> kPrivateHeaders[] = {
    {"lib/bundle/internal.h", "lib/bundle/"},
};

// Calls that only some directories may make, found in the code with comments
// and literals blanked out. Files are opened and programs started through
// base's helpers alone, so that their care (descriptors closed on exec,
// children waited for) holds everywhere. A member call (".open(") is the
// object's own and does not count; the stream types are caught by name.
struct CallRule {
  std::string what;
  std::string pattern;  // its first group is the name reported
  std::vector<std::string> allowed;
};

const CallRule kCallRules[] = {
    {"opens a file",
     R"((?:^|[^\w.>])(open|open64|openat|openat2|creat|fopen|freopen|tmpfile|mkstemps?|mkostemps?|mkdtemp|)"
     R"(opendir|fdopendir)\s*\()",
     {"lib/base/"}},
    {"opens a file", R"((?:^|[^\w.>])((?:std::)?(?:basic_|w)?(?:[io]?fstream|filebuf))\b)", {"lib/base/"}},
    {"starts a program",
     R"((?:^|[^\w.>])(posix_spawnp?|fork|vfork|execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|popen|)"
     R"(system)\s*\()",
     {"lib/base/"}},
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

// Whether the quote at `i` opens a raw string literal: R, u8R, uR, UR or LR
// right before it, as a token of its own.
bool OpensRawString(const std::string& s, size_t i) {
  size_t start = i;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(s[start - 1])) || s[start - 1] == '_')) --start;
  std::string prefix = s.substr(start, i - start);
  return prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
}

// Whether the apostrophe at `i` separates digits (1'000) rather than opening a
// character literal.
bool SeparatesDigits(const std::string& s, size_t i) {
  size_t start = i;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(s[start - 1])) || s[start - 1] == '_' ||
                       s[start - 1] == '\'' || s[start - 1] == '.'))
    --start;
  return start < i && std::isdigit(static_cast<unsigned char>(s[start]));
}

// The text with its comments and its string and character literals blanked
// out, line ends kept, so that only code is left where it was.
std::string CodeOnly(const std::string& text) {
  std::string code = text;
  auto blank = [&](size_t from, size_t to) {
    to = std::min(to, code.size());
    for (size_t k = from; k < to; ++k)
      if (code[k] != '\n') code[k] = ' ';
    return to;
  };
  auto end_of = [&](size_t found, size_t length) { return found == std::string::npos ? text.size() : found + length; };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '/' && next == '/') {
      i = blank(i, end_of(text.find('\n', i), 0));
    } else if (c == '/' && next == '*') {
      i = blank(i, end_of(text.find("*/", i + 2), 2));
    } else if (c == '"' && OpensRawString(text, i)) {
      size_t paren = text.find('(', i);
      std::string close = paren == std::string::npos ? "\"" : ")" + text.substr(i + 1, paren - i - 1) + "\"";
      i = blank(i, end_of(text.find(close, i + 1), close.size()));
    } else if (c == '"' || (c == '\'' && !SeparatesDigits(text, i))) {
      size_t k = i + 1;
      while (k < text.size() && text[k] != c && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      i = blank(i, k + 1);
    } else {
      ++i;
    }
  }
  return code;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "FILE:LINE includes TARGET" for every include that crosses a layer the wrong
// way or reaches into another directory's private header, and "FILE:LINE opens
// a file: NAME" (or "starts a program") for every call of a kind its directory
// may not make; `scanned` counts the files read.
std::vector<std::string> Violations(const fs::path& src, size_t* scanned) {
  std::vector<std::string> found;
  *scanned = 0;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src))
    if (entry.is_regular_file() && (entry.path().extension() == ".h" || entry.path().extension() == ".cpp"))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::unique_ptr<RE2>> calls;
  for (const CallRule& rule : kCallRules) {
    calls.push_back(std::make_unique<RE2>(rule.pattern));
    EXPECT_TRUE(calls.back()->ok()) << rule.pattern << ": " << calls.back()->error();
  }
  static const RE2 include_line(R"(^\s*#\s*include\b)");
  for (const fs::path& file : files) {
    ++*scanned;
    std::string from = file.lexically_relative(src).generic_string();
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = Lines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
      const std::string& line = lines[n];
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
      for (const auto& [header, dir] : kPrivateHeaders) crosses = crosses || (to == header && !StartsWith(from, dir));
      if (crosses && !allowed) found.push_back(from + ":" + std::to_string(n + 1) + " includes " + to);
    }
    std::vector<std::string> code = Lines(CodeOnly(text));
    for (size_t r = 0; r < std::size(kCallRules); ++r) {
      if (StartsWithAny(from, kCallRules[r].allowed)) continue;
      for (size_t n = 0; n < code.size(); ++n) {
        std::string name;
        if (!RE2::PartialMatch(code[n], include_line) && RE2::PartialMatch(code[n], *calls[r], &name))
          found.push_back(from + ":" + std::to_string(n + 1) + " " + kCallRules[r].what + ": " + name);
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

// A fresh source tree of (path, text) pairs under the test's temporary directory.
template <size_t N>
fs::path WriteTree(const std::string& name, const std::pair<std::string, std::string> (&tree)[N]) {
  fs::path src = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(src);
  for (const auto& [path, text] : tree) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << text;
  }
  return src;
}

TEST(LayeringTest, FindsWhatCrossesALayer) {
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
  fs::path src = WriteTree("layering", tree);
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

TEST(LayeringTest, FindsPrivateHeadersAndCallsOutsideTheirPlace) {
  const std::pair<std::string, std::string> tree[] = {
      {"lib/bundle/internal.h", ""},
      {"lib/bundle/pull.cpp", "#include \"lib/bundle/internal.h\"\n"},
      {"lib/base/file.cpp", "int fd = ::open(p, O_RDONLY);\nstd::ifstream in(p);\npid_t pid = fork();\n"},
      // Comments, literals and names that only look like calls.
      {"vusk/quiet.cpp",
       "#include <fstream>\n"
       "// open( in a comment, and fork() too\n"
       "/* a block comment\n   with system(\"ls\") inside */\n"
       "const char* a = \"fopen(\\\"x\\\") in a string\";\n"
       "const char* b = R\"raw(popen(\"x\") )\" still raw\n execvp()\n)raw\";\n"
       "auto c = u8\"popen(\"; auto d = u8R\"(system())\";\n"
       "Reopen(fd); opened(x); file.open(p); pipe->system(); dlopen(x); my_fork(); ifstreams();\n"},
      {"amt/loud.cpp",
       "#include \"lib/bundle/internal.h\"\n"
       "/* a comment over\n two lines */ int fd = open(p, O_RDONLY);\n"
       "int n = 1'000; FILE* f = fopen(p, \"r\");\n"
       "char q = '\"'; pid_t pid = fork ();\n"
       "std::ofstream out(p);\n"
       "auto s = R\"(\n)\"; ret = std::system(\"x\");\n"
       "::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);\n"
       "execvp(argv[0], argv); DIR* d = opendir(p);\n"},
  };
  fs::path src = WriteTree("layering-calls", tree);
  size_t scanned = 0;
  EXPECT_THAT(Violations(src, &scanned),
              ::testing::UnorderedElementsAre(
                  "amt/loud.cpp:1 includes lib/bundle/internal.h", "amt/loud.cpp:3 opens a file: open",
                  "amt/loud.cpp:4 opens a file: fopen", "amt/loud.cpp:5 starts a program: fork",
                  "amt/loud.cpp:6 opens a file: std::ofstream", "amt/loud.cpp:8 starts a program: system",
                  "amt/loud.cpp:9 starts a program: posix_spawnp", "amt/loud.cpp:10 starts a program: execvp",
                  "amt/loud.cpp:10 opens a file: opendir"));
  EXPECT_EQ(scanned, std::size(tree));
  fs::remove_all(src);
}

}  // namespace
