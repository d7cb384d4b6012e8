// The tags of a repository in a test registry, as an independent client
// reads them.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "peer.h"

namespace ocitest {

// Fails the test when the listing fails; a repository without tags lists
// none.
inline std::set<std::string> SkopeoTags(const testpeer::Registry& reg, const std::string& repository) {
  std::vector<std::string> argv = {"skopeo", "list-tags", "--tls-verify=false"};
  if (reg.mode != testpeer::Registry::kAnonymous) argv.push_back("--creds=" + reg.user + ":" + reg.password);
  argv.push_back("docker://" + reg.host + "/" + repository);
  auto r = testpeer::Run(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  std::set<std::string> out;
  auto v = json::Parse(r.output);
  EXPECT_TRUE(v && v->IsObject()) << r.output;
  if (const json::Value* tags = v ? v->Find("Tags") : nullptr; tags && tags->IsArray()) {
    for (const auto& t : tags->AsArray()) out.insert(t.AsString());
  }
  return out;
}

}  // namespace ocitest
