// Model directories made on the fly for the tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/shell.h"

namespace vusk::operations::models::testing {

using testshell::Quote;

// One entry of a tree: "dir/" an (empty) directory, "name@target" a symbolic
// link, anything else a file with `content`.
struct Node {
  std::string spec;
  std::string content;
};

class TempDir {
 public:
  explicit TempDir(const std::string& base = ::testing::TempDir()) {
    std::string tmpl = base + "/models-XXXXXX";
    // Canonical, so that paths in messages compare as text.
    path_ = std::filesystem::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline void MakeTree(const std::string& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.spec.ends_with("/")) {
      std::filesystem::create_directories(root + "/" + n.spec);
      chmod((root + "/" + n.spec).c_str(), 0755);
    } else if (auto at = n.spec.find('@'); at != std::string::npos) {
      std::string link = root + "/" + n.spec.substr(0, at);
      std::filesystem::create_directories(std::filesystem::path(link).parent_path());
      ASSERT_EQ(symlink(n.spec.substr(at + 1).c_str(), link.c_str()), 0) << link;
    } else {
      WriteFile(root + "/" + n.spec, n.content);
    }
  }
}

// Output of a command line (stdout and stderr).
inline std::string Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace vusk::operations::models::testing
