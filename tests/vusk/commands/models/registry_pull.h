// Runs of `models pull` against the real registry: a home of the test's own,
// an anonymous registry over plain HTTP, and revisions of model "m" pushed
// into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "store_helpers.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"

class RegistryPull : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "tmp", "work"}) std::filesystem::create_directories(root_.path() + "/" + d);
    setenv("HOME", (root_.path() + "/home").c_str(), 1);
    setenv("DOCKER_CONFIG", (root_.path() + "/home/docker").c_str(), 1);
    vusk::config::ResetConfigFilePathForTesting();
    auto reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    ASSERT_TRUE(vusk::config::SetRepoNoTLS(reg_->host, true));
  }

  // Pushes the revision `tag` of `layers`, whose content `mem` holds.
  void PushRevision(ocitest::MemoryTarget& mem, const std::vector<oci::Descriptor>& layers, const std::string& tag) {
    namespace models = vusk::operations::models;
    mem.Add(models::modelConfigDescriptor(), models::kModelConfigJSON);
    auto manifest = models::buildManifestV1("m", layers);
    auto desc = models::manifestDescriptor(manifest);
    ASSERT_TRUE(desc);
    mem.Add(*desc, *models::marshalManifest(manifest));
    ASSERT_TRUE(mem.Tag(base::Context(), *desc, tag));
    oci::Repository repo(oci::Reference{reg_->host, "proj/m", ""},
                         std::make_shared<oci::AuthClient>(oci::AuthClientOptions{}), /*plain_http=*/true);
    auto copied = oci::Copy(base::Context(), mem, tag, repo, tag);
    ASSERT_TRUE(copied) << copied.error().Message();
  }

  std::vector<std::string> PullArgs(const std::string& tag, const std::string& into) const {
    return {"models", "pull", "-s", reg_->host + "/proj", "-m", "m", "-t", tag, "-o", into};
  }

  testpeer::TempDir root_;
  std::unique_ptr<testpeer::Registry> reg_;
};
