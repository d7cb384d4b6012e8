// Support-operation tests run against the Kubernetes stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "tests/fixtures/kube/standin.h"
#include "vusk/operations/support/k8s_client.h"

namespace supporttest {

// Builds a load environment in which only KUBECONFIG resolves, to the given value, and every other
// variable reads as unset, so the tests do not depend on the shell that runs them.
inline kube::LoadEnvironment EnvWithKubeconfig(const std::string& kubeconfig,
                                               const std::string& home = "/nonexistent") {
  kube::LoadEnvironment env;
  env.getenv = [kubeconfig](const std::string& k) -> std::optional<std::string> {
    if (k == "KUBECONFIG") return kubeconfig;
    return std::nullopt;
  };
  env.home = home;
  // Points the service-account lookup at a path that is not expected to exist, so the kubeconfig
  // alone decides how the client connects.
  env.service_account_dir = "/nonexistent";
  return env;
}

// A client of the stand-in for one namespace, printing into `out`.
inline std::unique_ptr<vusk::support::K8sClient> ClientFor(const kubetest::Standin& s, const std::string& ns,
                                                           std::ostringstream& out) {
  auto c = vusk::support::K8sClient::NewK8sClient(ns, EnvWithKubeconfig(s.Kubeconfig()));
  // A failed construction is recorded as a test failure with its message and yields a null
  // pointer, so callers must check it before use.
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (!c) return nullptr;
  (*c)->SetOutput(&out);
  return std::move(*c);
}

// Dereferences the parse result without checking it, so the text must be valid JSON.
inline json::Value J(const char* text) { return *json::Parse(text); }

}  // namespace supporttest
