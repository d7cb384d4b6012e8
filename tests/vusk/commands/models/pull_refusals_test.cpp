// `models pull` of revisions the real registry holds but no pull can write
// as they stand: refused before anything reaches the target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "registry_pull.h"
#include "tests/fixtures/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace models = vusk::operations::models;

using RefusedPull = RegistryPull;

// Two file layers of one title: whichever were written, the other's content
// could not be there, so neither is.
TEST_F(RefusedPull, TwoFilesOfOneTitle) {
  ocitest::MemoryTarget mem;
  std::vector<oci::Descriptor> layers;
  for (const auto& [title, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"x", "same\n"}, {"y", "alone\n"}, {"./x", "other"}}) {
    auto d = ocitest::Blob(models::kFileLayerMediaType, bytes, title);
    mem.Add(d, bytes);
    layers.push_back(d);
  }
  ASSERT_NO_FATAL_FAILURE(PushRevision(mem, layers, "v1"));
  const std::string into = root_.path() + "/work/into";
  fs::create_directories(into);
  auto r = e2e::RunProcess(VUSK_PROGRAM, PullArgs("v1", into));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid model: more than one file layer titled \"./x\"\n");
  EXPECT_TRUE(fs::is_empty(into));
}

}  // namespace
