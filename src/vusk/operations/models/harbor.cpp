#include "vusk/operations/models/harbor.h"

#include <algorithm>
#include <set>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/status.h"
#include "lib/json/json.h"
#include "lib/oci/credstore.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/registry_http.h"

namespace vusk::operations::models {

base::Result<ModelStore> ParseModelStore(std::string_view text) {
  auto parts = base::Split(text, "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return base::Fail("invalid modelStore " + base::Quote(text) +
                          ", please use the following format: <registry>/<projectName>",
                      base::ErrorKind::kInvalidArgument);
  }
  if (parts[1] != base::ToLower(parts[1])) {
    return base::Fail("invalid modelStore " + base::Quote(text) + ", Harbor project names are lowercase",
                      base::ErrorKind::kInvalidArgument);
  }
  return ModelStore{parts[0], parts[1]};
}

// ---------------------------------------------------------------------------
// REST client

namespace {

std::string statusWord(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 409: return "conflict";
    case 412: return "precondition failed";
    case 422: return "unprocessable entity";
    default: return status >= 500 ? "internal error" : "unexpected status";
  }
}

// Harbor's error body: {"errors":[{"code":"NOT_FOUND","message":"..."}]}.
std::string errorDetail(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return {};
  const json::Value* errs = v->Find("errors");
  if (!errs || !errs->IsArray()) return {};
  std::vector<std::string> msgs;
  for (const auto& e : errs->AsArray()) {
    const json::Value* m = e.Find("message");
    if (m && m->IsString() && !m->AsString().empty()) msgs.push_back(m->AsString());
  }
  return base::Join(msgs, "; ");
}

std::string stringField(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

base::Result<HarborArtifact> artifactFromJson(const json::Value& v) {
  if (!v.IsObject()) return base::Fail("artifact is not a JSON object");
  HarborArtifact a;
  a.repository_name = stringField(v, "repository_name");
  a.digest = stringField(v, "digest");
  a.artifact_type = stringField(v, "artifact_type");
  a.push_time = stringField(v, "push_time");
  if (const json::Value* s = v.Find("size"); s && s->IsNumber()) {
    auto size = s->AsInt64();
    if (!size) return base::Fail("artifact size " + json::Marshal(*s) + " is not an integer");
    a.size = *size;
  }
  if (const json::Value* ann = v.Find("annotations"); ann && ann->IsObject()) {
    for (const auto& m : ann->AsObject().Members()) {
      if (m.second.IsString()) a.annotations[m.first] = m.second.AsString();
    }
  }
  if (const json::Value* tags = v.Find("tags"); tags && tags->IsArray()) {
    for (const auto& t : tags->AsArray()) {
      if (t.IsObject()) a.tags.push_back({stringField(t, "name")});
    }
  }
  return a;
}

template <class T, class F>
base::Result<std::vector<T>> decodeList(std::string_view body, F&& one) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(base::Error::Wrap(v.error(), "decoding response"));
  std::vector<T> out;
  if (v->IsNull()) return out;
  if (!v->IsArray()) return base::Fail("decoding response: not a JSON array");
  for (const auto& item : v->AsArray()) {
    auto x = one(item);
    if (!x) return base::Fail(base::Error::Wrap(x.error(), "decoding response"));
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace

base::Result<http::Response> HarborRESTClient::call(const base::Context& ctx, const std::string& op,
                                                    const std::string& method, const std::string& path,
                                                    const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = config_.scheme + "://" + config_.host + config_.base_path + path;
  std::string sep = "?";
  for (const auto& [k, v] : query) {
    url += sep + http::QueryEscape(k) + "=" + http::QueryEscape(v);
    sep = "&";
  }
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  if (!config_.username.empty() && !config_.password.empty()) {
    req.headers.Set("Authorization", "Basic " + oci::Base64Encode(config_.username + ":" + config_.password));
  }
  auto resp = config_.http->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), op));
  if (resp->status < 200 || resp->status > 299) {
    std::string msg = op + ": " + method + " " + config_.base_path + path + ": " + std::to_string(resp->status) + " " +
                      statusWord(resp->status);
    if (std::string d = errorDetail(resp->body); !d.empty()) msg += ": " + d;
    return base::Fail(msg, http::KindOfStatus(resp->status));
  }
  return resp;
}

base::Result<HarborPage<HarborArtifact>> HarborRESTClient::ListProjectArtifacts(const base::Context& ctx,
                                                                                const std::string& project,
                                                                                int64_t page, int64_t page_size,
                                                                                const std::string& q) {
  auto resp = call(ctx, "listProjectArtifacts", "GET", "/projects/" + http::PathEscape(project) + "/artifacts",
                   {{"page", std::to_string(page)}, {"page_size", std::to_string(page_size)}, {"q", q}});
  if (!resp) return base::Fail(resp.error());
  auto items = decodeList<HarborArtifact>(resp->body, artifactFromJson);
  if (!items) return base::Fail(base::Error::Wrap(items.error(), "listProjectArtifacts"));
  return HarborPage<HarborArtifact>{std::move(*items), resp->headers.Get("Link").value_or("")};
}

base::Result<HarborPage<HarborArtifact>> HarborRESTClient::ListRepositoryArtifacts(
    const base::Context& ctx, const std::string& project, const std::string& repository, int64_t page,
    int64_t page_size, const std::string& sort, const std::string& q) {
  auto resp =
      call(ctx, "listArtifacts", "GET",
           "/projects/" + http::PathEscape(project) + "/repositories/" + http::PathEscape(repository) + "/artifacts",
           {{"page", std::to_string(page)}, {"page_size", std::to_string(page_size)}, {"sort", sort}, {"q", q}});
  if (!resp) return base::Fail(resp.error());
  auto items = decodeList<HarborArtifact>(resp->body, artifactFromJson);
  if (!items) return base::Fail(base::Error::Wrap(items.error(), "listArtifacts"));
  return HarborPage<HarborArtifact>{std::move(*items), resp->headers.Get("Link").value_or("")};
}

base::Result<std::vector<HarborRepository>> HarborRESTClient::ListRepositories(const base::Context& ctx,
                                                                               const std::string& project,
                                                                               const std::string& q) {
  auto resp =
      call(ctx, "listRepositories", "GET", "/projects/" + http::PathEscape(project) + "/repositories", {{"q", q}});
  if (!resp) return base::Fail(resp.error());
  auto items = decodeList<HarborRepository>(resp->body, [](const json::Value& v) -> base::Result<HarborRepository> {
    if (!v.IsObject()) return base::Fail("repository is not a JSON object");
    HarborRepository r;
    r.name = stringField(v, "name");
    if (const json::Value* c = v.Find("artifact_count"); c && c->IsNumber()) {
      auto count = c->AsInt64();
      if (!count) return base::Fail("artifact_count " + json::Marshal(*c) + " is not an integer");
      r.artifact_count = *count;
    }
    return r;
  });
  if (!items) return base::Fail(base::Error::Wrap(items.error(), "listRepositories"));
  return std::move(*items);
}

base::Result<void> HarborRESTClient::DeleteRepository(const base::Context& ctx, const std::string& project,
                                                      const std::string& repository) {
  auto resp = call(ctx, "deleteRepository", "DELETE",
                   "/projects/" + http::PathEscape(project) + "/repositories/" + http::PathEscape(repository), {});
  if (!resp) return base::Fail(resp.error());
  return {};
}

// ---------------------------------------------------------------------------
// Construction

base::Result<oci::Credential> resolveCredentials(const base::Context& ctx, const std::string& registry,
                                                 const std::string& username, const std::string& password) {
  if (!username.empty() && !password.empty()) return oci::Credential{username, password, "", ""};
  if (auto stored = config::GetRepoCredentials(registry); stored && !stored->first.empty() && !stored->second.empty()) {
    return oci::Credential{stored->first, stored->second, "", ""};
  }
  auto store = oci::CredentialStore::Load();
  if (!store) {
    return base::Fail(
        base::Error::Wrap(store.error(), "no credentials provided and failed to read docker credential store"));
  }
  auto cred = store->Get(ctx, registry);
  if (!cred) {
    return base::Fail(base::Error::Wrap(cred.error(), "failed to get credentials from docker store for " + registry));
  }
  return *cred;
}

base::Result<HarborClientConfig> getHarborClientConfig(const base::Context& ctx, const std::string& registry,
                                                       const std::string& username, const std::string& password,
                                                       oci::Credential* creds) {
  auto cred = resolveCredentials(ctx, registry, username, password);
  if (!cred) return base::Fail(cred.error());
  auto no_tls = config::GetRepoNoTLS(registry);
  if (!no_tls) return base::Fail(base::Error::Wrap(no_tls.error(), "failed to get no-tls flag"));
  std::string scheme = *no_tls ? "http" : "https";
  auto url = http::ParseUrl(scheme + "://" + registry);
  if (!url) return base::Fail(url.error());
  if (url->host.empty()) return base::Fail("parse " + base::Quote(scheme + "://" + registry) + ": missing host");
  auto client = operations::HTTPClientForRegistry(registry);
  if (!client) return base::Fail(client.error());
  HarborClientConfig cfg;
  cfg.scheme = scheme;
  cfg.host = url->host;
  cfg.base_path = url->path + "/api/v2.0";
  cfg.http = *client;
  if (!cred->username.empty() && !cred->password.empty()) {
    cfg.username = cred->username;
    cfg.password = cred->password;
  }
  if (creds) *creds = *cred;
  return cfg;
}

base::Result<HarborClient> NewHarborClient(const base::Context& ctx, const std::string& registry,
                                           const std::string& project, const std::string& model_name,
                                           const std::string& username, const std::string& password) {
  if (model_name.find_first_of(":@") != std::string::npos) {
    return base::Fail("invalid modelName", base::ErrorKind::kInvalidArgument);
  }
  oci::Credential creds;
  auto cfg = getHarborClientConfig(ctx, registry, username, password, &creds);
  if (!cfg) return base::Fail(base::Error::Wrap(cfg.error(), "getting harbor client"));
  HarborClient c;
  c.Registry = registry;
  c.Project = project;
  c.ModelName = model_name;
  c.Client = std::make_shared<HarborRESTClient>(std::move(*cfg));
  c.creds = creds;
  return c;
}

// ---------------------------------------------------------------------------
// Listings

std::string modelNameFromRepoName(const std::string& project, const std::string& repo_name) {
  std::string prefix = project + "/";
  if (repo_name.starts_with(prefix)) return repo_name.substr(prefix.size());
  return repo_name;
}

bool isNextLink(std::string_view link) { return !link.empty() && link.find("rel=\"next\"") != std::string_view::npos; }

namespace {

std::string artifactTypeFilter() { return http::QueryEscape(std::string("artifact_type=") + kModelArtifactType); }

// Reads pages from 1 while the server announces another. An empty page ends
// the listing too: a server that says "next" without giving anything would
// otherwise be asked for ever.
template <class Fetch>
base::Result<std::vector<HarborArtifact>> readAllPages(Fetch&& fetch) {
  std::vector<HarborArtifact> all;
  for (int64_t page = 1;; ++page) {
    if (page > kHarborMaxPages) {
      return base::Fail("more than " + std::to_string(kHarborMaxPages) + " pages of " +
                        std::to_string(kHarborPageSize) + " artifacts");
    }
    auto got = fetch(page);
    if (!got) return base::Fail(got.error());
    bool empty = got->items.empty();
    for (auto& a : got->items) all.push_back(std::move(a));
    if (!isNextLink(got->link) || empty) break;
  }
  return all;
}

}  // namespace

base::Result<std::vector<ModelListEntry>> HarborClient::ListModels(const base::Context& ctx) {
  const std::string q = artifactTypeFilter();
  auto arts =
      readAllPages([&](int64_t page) { return Client->ListProjectArtifacts(ctx, Project, page, kHarborPageSize, q); });
  if (!arts) {
    return base::Fail(base::Error::Wrap(arts.error(), "listing registry " + base::Quote(Registry) + " project " +
                                                          base::Quote(Project)));
  }
  std::map<std::string, std::pair<int64_t, std::set<std::string>>> models;
  for (const auto& a : *arts) {
    auto& m = models[modelNameFromRepoName(Project, a.repository_name)];
    m.first++;
    auto f = a.annotations.find(kFormatVersionAnnotation);
    m.second.insert(f == a.annotations.end() || f->second.empty() ? "unknown" : f->second);
  }
  std::vector<ModelListEntry> out;
  for (auto& [name, m] : models) {
    out.push_back({name, m.first, std::vector<std::string>(m.second.begin(), m.second.end())});
  }
  return out;
}

base::Result<std::vector<HarborArtifact>> HarborClient::ListRevisions(const base::Context& ctx) {
  if (ModelName.empty()) return base::Fail("please specify a repository within your Harbor project");
  const std::string q = artifactTypeFilter();
  const std::string repo = http::PathEscape(ModelName);
  auto arts = readAllPages([&](int64_t page) {
    return Client->ListRepositoryArtifacts(ctx, Project, repo, page, kHarborPageSize, "-push_time", q);
  });
  if (!arts) {
    return base::Fail(base::Error::Wrap(arts.error(), "listing artifacts from reference " + Registry + "/" + Project +
                                                          "/" + ModelName));
  }
  if (!arts->empty()) return std::move(*arts);

  auto repos = Client->ListRepositories(ctx, Project, "name=" + Project + "/" + ModelName);
  if (!repos) {
    if (base::IsNotFound(repos.error()) || base::IsForbidden(repos.error())) {
      return base::Fail(base::Error::Wrapped("project " + base::Quote(Project) + " not found", repos.error()));
    }
    return base::Fail(base::Error::Wrap(repos.error(), "listing repositories in project " + base::Quote(Project)));
  }
  if (repos->empty()) {
    return base::Fail("repository " + base::Quote(ModelName) + " not found in project " + base::Quote(Project),
                      base::ErrorKind::kNotFound);
  }
  return std::vector<HarborArtifact>{};
}

base::Result<std::vector<RevisionWithManifest>> HarborClient::ListRevisionsWithManifests(const base::Context& ctx) {
  auto arts = ListRevisions(ctx);
  if (!arts) return base::Fail(arts.error());
  std::vector<RevisionWithManifest> out;
  if (arts->empty()) return out;
  NewOciClientFunc make = newOciClientFunc ? newOciClientFunc : NewOciClientFunc(NewOciClient);
  auto oc = make(*this, ModelName, "", "", creds.username, creds.password);
  if (!oc) return base::Fail(base::Error::Wrap(oc.error(), "creating OCI client"));
  out.reserve(arts->size());
  for (auto& a : *arts) {
    auto m = oc->GetManifestByDigest(ctx, a.digest);
    if (!m) return base::Fail(base::Error::Wrap(m.error(), "getting manifest for " + a.digest));
    out.push_back({std::move(a), std::move(*m)});
  }
  return out;
}

base::Result<void> HarborClient::DeleteModel(const base::Context& ctx) {
  auto r = Client->DeleteRepository(ctx, Project, http::PathEscape(ModelName));
  if (!r) {
    return base::Fail(base::Error::Wrap(r.error(), "deleting " + base::Quote(Project) + " " + base::Quote(ModelName)));
  }
  return {};
}

}  // namespace vusk::operations::models
