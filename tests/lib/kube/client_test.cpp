#include "lib/kube/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/kube/standin.h"

namespace {

using ::testing::HasSubstr;
using kubetest::Obj;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kubetest::Standin::Start({
        Obj("Namespace", "", "ns", {}, {{"team", "a"}}),
        Obj("Namespace", "", "other", {}, {{"team", "b"}}),
        Obj("ConfigMap", "ns", "one", {{"data", json::Value(json::Object{{"k", "v"}})}}, {{"app", "x"}, {"tier", "1"}}),
        Obj("ConfigMap", "ns", "two", {}, {{"app", "x"}}),
        Obj("ConfigMap", "other", "three", {}, {{"app", "x"}}),
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    auto c = kube::Clientset::New(server_->Config());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
  }

  base::Context ctx_;
  std::unique_ptr<kubetest::Standin> server_;
  std::unique_ptr<kube::Clientset> client_;
};

TEST_F(ClientTest, GetListCreateUpdateDelete) {
  auto cm = client_->Get<kube::ConfigMap>(ctx_, "ns", "one");
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  EXPECT_EQ(cm->Data("k"), "v");

  struct ListCase {
    std::string ns, selector;
    std::vector<std::string> names;
  } lists[] = {
      {"ns", "app=x", {"one", "two"}},
      {"ns", "app=x,tier=1", {"one"}},
      {"ns", "app", {"one", "two"}},
      {"ns", "app=y", {}},
      {"", "app=x", {"one", "two", "three"}},  // across namespaces
  };
  for (const auto& l : lists) {
    auto items = client_->List<kube::ConfigMap>(ctx_, l.ns, {l.selector});
    ASSERT_TRUE(items.has_value()) << items.error().Message();
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.Name());
    EXPECT_EQ(names, l.names) << l.ns << " " << l.selector;
  }
  auto nss = client_->List<kube::Namespace>(ctx_, "", {"team=b"});
  ASSERT_TRUE(nss.has_value());
  ASSERT_EQ(nss->size(), 1u);
  EXPECT_EQ((*nss)[0].Name(), "other");

  kube::Pod pod(*json::Parse(R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c","image":"i"}]}})"));
  auto created = client_->Create(ctx_, "ns", pod);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->Namespace(), "ns");
  EXPECT_FALSE(created->ResourceVersion().empty());
  auto again = client_->Create(ctx_, "ns", pod);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().Message(), "pods \"p\" already exists");

  // Update with the live resourceVersion succeeds; with a stale one it conflicts.
  cm->SetData("k", "w");
  auto updated = client_->Update(ctx_, "ns", *cm);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_NE(updated->ResourceVersion(), cm->ResourceVersion());
  auto stale = client_->Update(ctx_, "ns", *cm);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::IsConflict(stale.error())) << stale.error().Message();
  EXPECT_EQ(client_->Get<kube::ConfigMap>(ctx_, "ns", "one")->Data("k"), "w");

  ASSERT_TRUE(client_->Delete<kube::Pod>(ctx_, "ns", "p", {.grace_period_seconds = 0}).has_value());
  auto gone = client_->Get<kube::Pod>(ctx_, "ns", "p");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotFound(gone.error()));
  EXPECT_TRUE(base::IsNotFound(client_->Delete<kube::Pod>(ctx_, "ns", "p").error()));
  EXPECT_THAT(server_->Requests(), ::testing::Contains("DELETE /api/v1/namespaces/ns/pods/p gracePeriodSeconds=0"));
}

TEST_F(ClientTest, ErrorsKeepTheirKindThroughWrapping) {
  server_->Control(*json::Parse(R"({"forbid": [["list", "configmaps"], ["get", "namespaces"]]})"));
  auto list = client_->List<kube::ConfigMap>(ctx_, "ns", {"app=x"});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(base::IsForbidden(base::Error::Wrap(list.error(), "outer")));
  EXPECT_THAT(list.error().Message(), HasSubstr("cannot list resource \"configmaps\""));
  auto ns = client_->Get<kube::Namespace>(ctx_, "", "ns");
  EXPECT_TRUE(base::IsForbidden(ns.error()));

  auto missing_ns = client_->Create(ctx_, "nowhere", kube::ConfigMap(*json::Parse(R"({"metadata":{"name":"x"}})")));
  EXPECT_TRUE(base::IsNotFound(missing_ns.error()));

  server_->Control(*json::Parse(R"({"down": true})"));
  auto down = client_->Get<kube::ConfigMap>(ctx_, "ns", "one");
  EXPECT_TRUE(down.error().IsKind(base::ErrorKind::kUnavailable)) << down.error().Message();

  kube::RestConfig bad = server_->Config();
  bad.bearer_token = "nope";
  auto c = kube::Clientset::New(bad);
  auto unauth = (*c)->Get<kube::ConfigMap>(ctx_, "ns", "one");
  EXPECT_TRUE(unauth.error().IsKind(base::ErrorKind::kUnauthorized));

  kube::RestConfig unreachable = server_->Config();
  unreachable.host = "https://127.0.0.1:1";
  auto u = kube::Clientset::New(unreachable);
  ASSERT_TRUE(u.has_value());  // nothing is sent until a call
  EXPECT_FALSE((*u)->Get<kube::ConfigMap>(ctx_, "ns", "one").has_value());
}

TEST_F(ClientTest, RefusesNamesThatWouldChangeThePath) {
  size_t before = server_->Requests().size();
  for (const char* bad : {"", ".", "..", "a/b", "a%2fb", "%"}) {
    auto g = client_->Get<kube::ConfigMap>(ctx_, "ns", bad);
    ASSERT_FALSE(g.has_value()) << bad;
    EXPECT_TRUE(g.error().IsKind(base::ErrorKind::kInvalidArgument)) << bad;
    if (*bad) {
      EXPECT_FALSE(client_->Get<kube::ConfigMap>(ctx_, bad, "one").has_value()) << bad;
      EXPECT_FALSE(client_->List<kube::ConfigMap>(ctx_, bad).has_value()) << bad;
    }
  }
  EXPECT_EQ(server_->Requests().size(), before);
  kube::RestConfig ftp;
  ftp.host = "ftp://x";
  EXPECT_FALSE(kube::Clientset::New(ftp).has_value());
}

}  // namespace
