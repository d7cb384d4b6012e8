/*
 * Runs kube::Clientset against an in-process kubetest::Standin server seeded with namespaces and
 * ConfigMaps. It covers reads, writes, label-selector lists, error kinds, escaping of names in
 * request paths, refusal of names that would change a path, limits on the kind and size of
 * answers, and TLS server-name handling. ClientTest::SetUp starts a new server for every test and
 * builds the client from that server's Config(), so no test sees another's writes. The Standin
 * logs each request it receives, readable through Requests(). It also takes Control() JSON to
 * forbid verbs, simulate an outage, inject faults or serve canned files, and the tests compare its
 * log with what each client call should have sent.
 */
#include "lib/kube/client.h"
#include "lib/kube/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/kube/standin.h"

namespace {

using kubetest::Obj;
using ::testing::HasSubstr;

// Fixture with a fresh Standin and a Clientset bound to it; a fatal failure in SetUp keeps the
// test body from running.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two namespaces with distinct "team" labels and three ConfigMaps. "one" holds data k=v and
    // carries both app=x and tier=1, so the selector cases can tell an equality test, a
    // conjunction and an existence test apart.
    auto s = kubetest::Standin::Start({
        Obj("Namespace", "", "ns", {}, {{"team", "a"}}),
        Obj("Namespace", "", "other", {}, {{"team", "b"}}),
        Obj("ConfigMap", "ns", "one", {{"data", json::Value(json::Object{{"k", "v"}})}}, {{"app", "x"}, {"tier", "1"}}),
        Obj("ConfigMap", "ns", "two", {}, {{"app", "x"}}),
        Obj("ConfigMap", "other", "three", {}, {{"app", "x"}}),
    });
    // The server must exist before the client, because the client's configuration (host, token,
    // TLS) comes from server_->Config().
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    auto c = kube::Clientset::New(server_->Config());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
  }

  // One default context, passed to every call in the fixture's tests.
  base::Context ctx_;
  // Declared before client_, so it is destroyed after the client that points at it.
  std::unique_ptr<kubetest::Standin> server_;
  std::unique_ptr<kube::Clientset> client_;
};

TEST_F(ClientTest, GetListCreateUpdateDelete) {
  // cm is kept and reused below: its resourceVersion stays the one read here, which makes the
  // second Update stale.
  auto cm = client_->Get<kube::ConfigMap>(ctx_, "ns", "one");
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  EXPECT_EQ(cm->Data("k"), "v");

  // The names are compared as ordered vectors, so each case also fixes the order List returns.
  // "app" alone is an existence selector that matches both ConfigMaps in ns, and an empty
  // namespace lists across all namespaces.
  struct ListCase {
    std::string ns, selector;
    std::vector<std::string> names;
  } lists[] = {
      {"ns", "app=x", {"one", "two"}},        {"ns", "app=x,tier=1", {"one"}},
      {"ns", "app", {"one", "two"}},          {"ns", "app=y", {}},
      {"", "app=x", {"one", "two", "three"}},  // across namespaces
  };
  for (const auto& l : lists) {
    auto items = client_->List<kube::ConfigMap>(ctx_, l.ns, {l.selector});
    ASSERT_TRUE(items.has_value()) << items.error().Message();
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.Name());
    EXPECT_EQ(names, l.names) << l.ns << " " << l.selector;
  }
  // Namespaces are cluster-scoped, so the namespace argument is empty and only the selector
  // filters: team=b leaves "other".
  auto nss = client_->List<kube::Namespace>(ctx_, "", {"team=b"});
  ASSERT_TRUE(nss.has_value());
  ASSERT_EQ(nss->size(), 1u);
  EXPECT_EQ((*nss)[0].Name(), "other");

  // The pod's metadata names no namespace; Create fills in "ns" and the server assigns a
  // resourceVersion.
  kube::Pod pod(*json::Parse(R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c","image":"i"}]}})"));
  auto created = client_->Create(ctx_, "ns", pod);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->Namespace(), "ns");
  EXPECT_FALSE(created->ResourceVersion().empty());
  // Creating the same name again fails with the server's own conflict text, passed through
  // unchanged.
  auto again = client_->Create(ctx_, "ns", pod);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "pods \"p\" already exists");

  // Update with the live resourceVersion succeeds; with a stale one it conflicts.
  cm->SetData("k", "w");
  // The update carries cm's current resourceVersion and returns the object with a new one; cm
  // itself still holds the old value.
  auto updated = client_->Update(ctx_, "ns", *cm);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_NE(updated->ResourceVersion(), cm->ResourceVersion());
  // Sending cm again reuses the now-outdated resourceVersion, so the server refuses it as a
  // conflict.
  auto stale = client_->Update(ctx_, "ns", *cm);
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error().Message(), HasSubstr("the object has been modified"));
  // The refused update left the stored value at "w", the value from the first update.
  EXPECT_EQ(client_->Get<kube::ConfigMap>(ctx_, "ns", "one")->Data("k"), "w");

  // A grace period of 0 must reach the server as a query parameter, as the request log check at
  // the end shows.
  ASSERT_TRUE(client_->Delete<kube::Pod>(ctx_, "ns", "p", {.grace_period_seconds = 0}).has_value());
  auto gone = client_->Get<kube::Pod>(ctx_, "ns", "p");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotFound(gone.error()));
  // A second delete of the same pod reports not found rather than succeeding.
  EXPECT_TRUE(base::IsNotFound(client_->Delete<kube::Pod>(ctx_, "ns", "p").error()));
  // Each log entry is "METHOD path query", with the query decoded, so the grace period appears as
  // gracePeriodSeconds=0.
  EXPECT_THAT(server_->Requests(), ::testing::Contains("DELETE /api/v1/namespaces/ns/pods/p gracePeriodSeconds=0"));
}

TEST_F(ClientTest, ErrorsKeepTheirKindThroughWrapping) {
  // The server denies listing configmaps and getting namespaces from now on in this test.
  server_->Control(*json::Parse(R"({"forbid": [["list", "configmaps"], ["get", "namespaces"]]})"));
  auto list = client_->List<kube::ConfigMap>(ctx_, "ns", {"app=x"});
  ASSERT_FALSE(list.has_value());
  // The Forbidden kind must survive wrapping the error in an outer message.
  EXPECT_TRUE(base::IsForbidden(base::Error::Wrap(list.error(), "outer")));
  EXPECT_THAT(list.error().Message(), HasSubstr("cannot list resource \"configmaps\""));
  auto ns = client_->Get<kube::Namespace>(ctx_, "", "ns");
  EXPECT_TRUE(base::IsForbidden(ns.error()));

  // Creating into a namespace that does not exist is NotFound, not a generic failure.
  auto missing_ns = client_->Create(ctx_, "nowhere", kube::ConfigMap(*json::Parse(R"({"metadata":{"name":"x"}})")));
  EXPECT_TRUE(base::IsNotFound(missing_ns.error()));

  // After this the server answers every request as unavailable.
  server_->Control(*json::Parse(R"({"down": true})"));
  auto down = client_->Get<kube::ConfigMap>(ctx_, "ns", "one");
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().Message(), HasSubstr("unable to handle the request"));

  // A copy of the working configuration with a token the server does not accept.
  kube::RestConfig bad = server_->Config();
  bad.bearer_token = "nope";
  auto c = kube::Clientset::New(bad);
  auto unauth = (*c)->Get<kube::ConfigMap>(ctx_, "ns", "one");
  EXPECT_TRUE(unauth.error().IsKind(base::ErrorKind::kUnauthorized));

  // Points the client at port 1 on loopback; only failure is checked, not its kind.
  kube::RestConfig unreachable = server_->Config();
  unreachable.host = "https://127.0.0.1:1";
  auto u = kube::Clientset::New(unreachable);
  ASSERT_TRUE(u.has_value());  // nothing is sent until a call
  EXPECT_FALSE((*u)->Get<kube::ConfigMap>(ctx_, "ns", "one").has_value());
}

// Every name here carries a character that is special in a URL path or query, or that ends a
// request line.
TEST_F(ClientTest, NoValueCanChangeWhichObjectARequestNames) {
  // Each would reach ns/one, or namespace ns itself, if pasted in unescaped.
  const char* names[] = {"one#x", "one?x", "one?labelSelector=app", "one x", "one&y=z", "one;", "one\n"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The server only sees the full name if the client escaped it, so the error echoes the exact
    // name back.
    auto g = client_->Get<kube::ConfigMap>(ctx_, "ns", name);
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(base::IsNotFound(g.error()));
    EXPECT_EQ(g.error().Message(), "configmaps \"" + std::string(name) + "\" not found");  // the server saw that name
    EXPECT_TRUE(base::IsNotFound(client_->Delete<kube::ConfigMap>(ctx_, "ns", name).error()));
    // name + 3 drops the leading "one" and keeps the suffix: "one#x" becomes "ns#x", a namespace
    // name that would cut down to "ns" if left unescaped. The delete must miss, and the check
    // after the loop confirms that ns still exists.
    EXPECT_TRUE(base::IsNotFound(client_->Delete<kube::Namespace>(ctx_, "", std::string("ns") + (name + 3)).error()));
    // The same suffix in the namespace segment must not land on ns/one.
    auto in_ns = client_->Get<kube::ConfigMap>(ctx_, std::string("ns") + (name + 3), "one");
    EXPECT_TRUE(base::IsNotFound(in_ns.error()));
    // Listing in such a namespace succeeds with no items instead of returning the ConfigMaps of
    // ns.
    auto listed = client_->List<kube::ConfigMap>(ctx_, std::string("ns") + (name + 3), {"app=x"});
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    // The object is renamed to the odd name, so the PUT path carries that name and must not
    // overwrite ns/one.
    kube::ConfigMap cm(*json::Parse(R"({"metadata":{"name":"one"}})"));
    cm.SetName(name);
    EXPECT_TRUE(base::IsNotFound(client_->Update(ctx_, "ns", cm).error()));
  }
  // After all the attempts, ns/one still holds its original value and namespace ns still exists.
  EXPECT_EQ(client_->Get<kube::ConfigMap>(ctx_, "ns", "one")->Data("k"), "v");
  EXPECT_TRUE(client_->Get<kube::Namespace>(ctx_, "", "ns").has_value());

  auto log = server_->Requests();
  // Expected percent-encodings: '#' as %23, '?' as %3F, a space as %20, and the '=' inside a
  // selector value as %3D.
  EXPECT_THAT(log, ::testing::Contains("GET /api/v1/namespaces/ns/configmaps/one%23x"));
  EXPECT_THAT(log, ::testing::Contains("GET /api/v1/namespaces/ns%3Fx/configmaps/one"));
  EXPECT_THAT(log, ::testing::Contains("GET /api/v1/namespaces/ns%23x/configmaps?labelSelector=app%3Dx"));
  EXPECT_THAT(log, ::testing::Contains("PUT /api/v1/namespaces/ns/configmaps/one%20x"));
  // The space after "ns" means only a DELETE of the namespace ns itself would match, not paths
  // below it or other names.
  for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("DELETE /api/v1/namespaces/ns ")));
}

TEST_F(ClientTest, RefusesNamesThatWouldChangeThePath) {
  // Request count before the loop; none of these names may reach the server.
  size_t before = server_->Requests().size();
  // Empty names, the dot segments, a slash, an encoded slash and a lone percent sign would each
  // change or break the path.
  for (const char* bad : {"", ".", "..", "a/b", "a%2fb", "%"}) {
    auto g = client_->Get<kube::ConfigMap>(ctx_, "ns", bad);
    ASSERT_FALSE(g.has_value()) << bad;
    EXPECT_THAT(g.error().Message(), ::testing::StartsWith("invalid ")) << bad;
    // The empty string is not tried as a namespace, because an empty namespace is valid and means
    // cluster-scoped or all namespaces.
    if (*bad) {
      EXPECT_FALSE(client_->Get<kube::ConfigMap>(ctx_, bad, "one").has_value()) << bad;
      EXPECT_FALSE(client_->List<kube::ConfigMap>(ctx_, bad).has_value()) << bad;
    }
  }
  // An unchanged count shows every refusal happened in the client before sending.
  EXPECT_EQ(server_->Requests().size(), before);
  // New rejects a host with the ftp scheme before any request is made.
  kube::RestConfig ftp;
  ftp.host = "ftp://x";
  EXPECT_FALSE(kube::Clientset::New(ftp).has_value());
}

// KiB of the process's memory: "VmRSS" now, "VmHWM" at its peak.
long MemoryKib(const std::string& field) {
  // Scans /proc/self/status line by line; std::stol skips the padding after "Field:" and stops at
  // the trailing " kB".
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  // The field was not found, or the file could not be read.
  return -1;
}

// A hostile or broken server answering with the wrong kind, or with more
// than any object holds: refused, and a long list is read item by item, in
// little more memory than its text.
TEST_F(ClientTest, AnswersOfTheWrongKindOrSizeAreRefused) {
  // Answer files are written into the server's directory and served for the paths listed in the
  // "answers" control below.
  const std::string dir = server_->Dir();
  std::string items;
  // 120000 items shaped like namespaces; the same text becomes both a PodList and a NamespaceList.
  for (int i = 0; i < 120000; ++i)
    items += std::string(items.empty() ? "" : ",") + R"({"metadata":{"name":"ns-)" + std::to_string(i) +
             R"(","uid":"0b8f4c4e-8a1e-4b1e-9d6a-5b8d3c2e1f00","labels":{"team":"a","tier":"1"}},"status":{"phase":"Active"}})";
  // In pods.json the kind comes first; in namespaces.json it comes last, so the kind is known only
  // after every item has been read.
  std::ofstream(dir + "/pods.json") << R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)" << items << "]}";
  std::ofstream(dir + "/namespaces.json") << R"({"apiVersion":"v1","items":[)" << items
                                          << R"(],"metadata":{},"kind":"NamespaceList"})";
  // A one-item PodList, served where a single Pod is expected.
  std::ofstream(dir + "/few-pods.json") << R"({"kind":"PodList","apiVersion":"v1","items":[{"metadata":{"name":"p"}}]})";
  // The annotation alone is kMaxObjectBytes long, so the whole object is larger than that limit.
  std::ofstream(dir + "/big-pod.json") << R"({"kind":"Pod","metadata":{"name":"p","annotations":{"a":")"
                                       << std::string(kube::kMaxObjectBytes, 'x') << R"("}}})";
  // Each entry maps a GET path to a file the server sends verbatim. Note that the configmaps list
  // path is given the PodList.
  server_->Control(*json::Parse(
      (R"({"answers": [["GET", "/api/v1/namespaces/ns/pods/p", ")" + dir + R"(/few-pods.json"],
                       ["GET", "/api/v1/namespaces/ns/pods/many", ")" + dir + R"(/pods.json"],
                       ["GET", "/api/v1/namespaces/ns/pods", ")" + dir + R"(/pods.json"],
                       ["GET", "/api/v1/namespaces/ns/pods/big", ")" + dir + R"(/big-pod.json"],
                       ["GET", "/api/v1/namespaces/ns/configmaps", ")" + dir + R"(/pods.json"],
                       ["GET", "/api/v1/namespaces", ")" + dir + R"(/namespaces.json"]]})")
          .c_str()));

  // A list served for a single-object Get is rejected by its kind.
  auto pod = client_->Get<kube::Pod>(ctx_, "ns", "p");
  ASSERT_FALSE(pod.has_value());
  EXPECT_EQ(pod.error().Message(), "decoding the server's answer: expected kind \"Pod\", got kind \"PodList\"");
  // "many" gets the large list and "big" the oversized pod; both exceed the single-object limit
  // and are refused while reading.
  for (const char* name : {"many", "big"}) {
    auto big = client_->Get<kube::Pod>(ctx_, "ns", name);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().Message(), "reading the server's answer: larger than 4194304 bytes");
  }
  // The right size but the wrong list kind is rejected while decoding.
  auto cms = client_->List<kube::ConfigMap>(ctx_, "ns");
  ASSERT_FALSE(cms.has_value());
  EXPECT_EQ(cms.error().Message(),
            "decoding the server's answer: expected kind \"ConfigMapList\", got kind \"PodList\"");
  // The same 120000-item text is accepted as a pod list, so the single-object limit does not cap
  // lists.
  ASSERT_EQ(client_->List<kube::Pod>(ctx_, "ns")->size(), 120000u);

  // The peak, from here, of reading the list (kind last) and keeping one name.
  const auto text_kib = static_cast<long>(std::filesystem::file_size(dir + "/namespaces.json") / 1024);
  malloc_trim(0);  // what earlier reads freed goes back, so that the peak counts this read alone
  // Writing 5 to clear_refs resets the process's peak RSS (VmHWM) to its current RSS, so the peak
  // read afterwards covers only this read.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Baseline RSS, taken after the trim and the reset.
  const long before = MemoryKib("VmRSS");
  size_t seen = 0;
  std::string last;
  // Each Namespace is handed to the callback by value, and only the last name is kept, so nothing
  // accumulates across items.
  auto listed = client_->ListEach<kube::Namespace>(ctx_, "", {}, [&](kube::Namespace n) {
    ++seen;
    last = n.Name();
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(seen, 120000u);
  EXPECT_EQ(last, "ns-119999");
  // Growth of peak RSS above the baseline during ListEach.
  const long peak = MemoryKib("VmHWM") - before;
  EXPECT_LT(peak, 2 * text_kib) << "a " << text_kib << " KiB list took " << peak << " KiB";
}

// The server's certificate names "api.standin.test" only, not its address.
TEST(ClientTlsServerName, IsSentAndCheckedWhileTheAddressIsKept) {
  // The second argument names the certificate's host; the address it serves on stays 127.0.0.1.
  auto s = kubetest::Standin::Start({Obj("Namespace", "", "ns")}, "api.standin.test");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto& server = **s;
  base::Context ctx;

  // Case does not matter in the name match, an empty name falls back to the address (which the
  // certificate does not name), and a different host fails.
  struct Case {
    std::string server_name;
    bool ok;
  } cases[] = {{"api.standin.test", true}, {"API.standin.test", true}, {"", false}, {"other.standin.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name);
    kube::RestConfig cfg = server.Config();
    cfg.tls_server_name = c.server_name;
    // New succeeds in every case; a wrong name only shows up at the TLS handshake.
    auto cs = kube::Clientset::New(cfg);
    ASSERT_TRUE(cs.has_value()) << cs.error().Message();
    auto ns = (*cs)->Get<kube::Namespace>(ctx, "", "ns");
    EXPECT_EQ(ns.has_value(), c.ok) << (ns ? "" : ns.error().Message());
    if (!c.ok) {
      EXPECT_THAT(ns.error().Message(), HasSubstr("certificate"));
      // The name checked is the one the error shows.
      EXPECT_THAT(ns.error().Message(), HasSubstr("'" + (c.server_name.empty() ? "127.0.0.1" : c.server_name) + "'"));
    }
  }
  // ServerNames lists the server names received in TLS handshakes, so this shows the name was
  // actually sent.
  EXPECT_THAT(server.ServerNames(), ::testing::Contains("api.standin.test"));

  // Loaded from the kubeconfig, with the pod's exec channel on the same name.
  kube::LoadEnvironment env;
  // Only KUBECONFIG is set, pointing at the Standin's own kubeconfig; every other variable reads
  // as unset.
  env.getenv = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "KUBECONFIG") return server.Kubeconfig();
    return std::nullopt;
  };
  auto cfg = kube::LoadDefaultConfig(env);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->tls_server_name, "api.standin.test");
  auto cs = kube::Clientset::New(*cfg);
  // The pod is created first so that the exec call below has a pod to run in.
  kube::Pod pod(*json::Parse(R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c"}]}})"));
  ASSERT_TRUE((*cs)->Create(ctx, "ns", pod).has_value());
  server.PodFile("ns", "p", "/f", "through the name");
  std::string out;
  // Exec reads the same loaded configuration, so its WebSocket handshake must also send and check
  // the configured name; stderr is discarded.
  auto run = kube::Exec(
      ctx, *cfg, {"ns", "p", "", {"cat", "/f"}},
      [&](std::string_view chunk) -> base::Result<void> {
        out.append(chunk);
        return {};
      },
      nullptr);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(out, "through the name");

  kube::RestConfig bad = server.Config();
  // A server name containing '/' and '?' is rejected by New before any connection is made.
  bad.tls_server_name = "evil.test/x?";
  EXPECT_FALSE(kube::Clientset::New(bad).has_value());
}

}  // namespace
