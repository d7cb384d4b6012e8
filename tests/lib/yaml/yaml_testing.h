// Helpers shared by the YAML tests: our own read/write and an independent
// reader (Debian's python3-yaml) to compare the data of two texts.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/yaml/emitter.h"
#include "lib/yaml/parser.h"

namespace yaml::testing {

inline std::string RoundTrip(std::string_view text) {
  auto docs = ParseAll(text);
  if (!docs) return "parse error: " + docs.error().Message();
  auto out = EmitStream(*docs);
  if (!out) return "emit error: " + out.error().Message();
  return *out;
}

inline bool HavePython() {
  static const bool have = std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") == 0;
  return have;
}

// Node graphs (tags as resolved, values, order; no styles or comments).
constexpr const char* kComposeScript = R"(import json, sys, yaml
def conv(n, seen):
    if isinstance(n, yaml.ScalarNode):
        return [n.tag, n.value]
    if id(n) in seen:
        return ["*"]
    seen = seen | {id(n)}
    if isinstance(n, yaml.SequenceNode):
        return [n.tag, [conv(x, seen) for x in n.value]]
    return [n.tag, [[conv(k, seen), conv(v, seen)] for k, v in n.value]]
docs = yaml.compose_all(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([conv(d, frozenset()) for d in docs]))
)";

// The data of the first document, as JSON.
constexpr const char* kLoadScript = R"(import json, sys, yaml
print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding="utf-8")), ensure_ascii=False))
)";

// Runs a python3-yaml script on each text (one process for all: starting
// python is slow); its outputs, or the errors it printed.
inline std::vector<std::string> Python(const char* script, const std::vector<std::string>& texts) {
  std::vector<std::string> paths;
  for (const auto& text : texts) {
    char path[] = "/tmp/vusk-yaml-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) break;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    paths.push_back(path);
    if (!ok) break;
  }
  std::string driver = std::string("import sys, io, contextlib, traceback\n") + "src = " + "sys.stdin.read()\n" +
                       "for path in sys.argv[1:]:\n"
                       "    sys.argv[1] = path\n"
                       "    buf = io.StringIO()\n"
                       "    try:\n"
                       "        with contextlib.redirect_stdout(buf): exec(src, {})\n"
                       "    except Exception as e: buf.write('python failed: %r' % e)\n"
                       "    sys.stdout.write(buf.getvalue().replace('\\n', ' ') + '\\n')\n";
  std::string script_path = std::string(paths.empty() ? "/tmp/vusk-yaml-test" : paths[0]) + ".py";
  std::ofstream(script_path) << script;
  std::string cmd = "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + driver + "EOF\n)\" < " + script_path;
  for (const auto& p : paths) cmd += " " + p;
  std::vector<std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    pclose(p);
    size_t i = 0;
    while (i < all.size()) {
      size_t nl = all.find('\n', i);
      if (nl == std::string::npos) nl = all.size();
      out.push_back(all.substr(i, nl - i));
      i = nl + 1;
    }
  }
  for (const auto& p : paths) unlink(p.c_str());
  unlink(script_path.c_str());
  out.resize(texts.size(), "python gave no output");
  return out;
}

// Expects each pair of texts to hold the same node graph for an independent
// reader.
inline void ExpectSameData(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (!HavePython()) return;
  std::vector<std::string> texts;
  for (const auto& [a, b] : pairs) texts.push_back(a), texts.push_back(b);
  auto got = Python(kComposeScript, texts);
  for (size_t i = 0; i < pairs.size(); i++) {
    EXPECT_THAT(got[2 * i], ::testing::Not(::testing::HasSubstr("python failed"))) << pairs[i].first;
    EXPECT_EQ(got[2 * i], got[2 * i + 1]) << "original:\n" << pairs[i].first << "emitted:\n" << pairs[i].second;
  }
}

}  // namespace yaml::testing
