/*
 * A client for Harbor's REST API under /api/v2.0, and the model listings built on it.
 * NewHarborClient resolves credentials (the given pair, then the vusk config file, then the docker
 * credential store), derives scheme, host and API path from the registry and the no-TLS setting,
 * and wraps them in a HarborRESTClient. call builds every request and turns statuses outside 2xx
 * into errors whose kind follows the status. Replies are decoded field by field, with type errors
 * like those of a typed JSON decoder. ListModels and ListRevisions read every page of artifacts of
 * the model type through readAllPages, bounded in pages and in bytes kept.
 * ListRevisionsWithManifests then fetches each revision's manifest through an OCI client.
 */
#include "vusk/operations/models/harbor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/http/status.h"
#include "lib/json/json.h"
#include "lib/oci/credstore.h"
#include "lib/oci/reference.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/registry_http.h"

namespace vusk::operations::models {

base::Result<ModelStore> ParseModelStore(std::string_view text) {
  // Exactly two non-empty parts: "harbor.local/models" is accepted, while "harbor.local/a/b" or
  // "harbor.local/" fails.
  auto parts = base::Split(text, "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return base::Fail("invalid modelStore " + base::Quote(text) +
                      ", please use the following format: <registry>/<projectName>");
  }
  if (parts[1] != base::ToLower(parts[1])) {
    return base::Fail("invalid modelStore " + base::Quote(text) + ", Harbor project names are lowercase");
  }
  return ModelStore{parts[0], parts[1]};
}

base::Result<HarborTime> parseHarborTime(std::string_view text) {
  auto t = base::ParseRfc3339(text);
  if (!t) return base::Fail(t.error());
  // The zone defaults to "Z", so an offset of zero is shown as Z whatever form the text used.
  char date[32], clock[32], millis[16], zone[32] = "Z";
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t->year, t->month, t->day);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t->hour, t->minute, t->second);
  // Milliseconds are truncated, not rounded: 123,456,789 ns gives "123".
  std::snprintf(millis, sizeof millis, "%03d", t->nanosecond / 1000000);
  if (int off = t->offset_minutes; off != 0)
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return HarborTime{date, clock, millis, zone};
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
    // For example, 503 gives "internal error", and 302 or 418 "unexpected status".
    default: return status >= 500 ? "internal error" : "unexpected status";
  }
}

// Harbor's error body: {"errors":[{"code":"NOT_FOUND","message":"..."}]}.
std::string errorDetail(std::string_view body) {
  // A body that is not JSON, or has no errors array, gives an empty detail, and call then reports
  // the status alone; messages that are empty or not strings are skipped, and the rest are joined
  // with "; ".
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

// Replies are decoded by the types of Harbor's API: a field of another type
// fails the reply, as a malformed one does, and null leaves the zero value.
// Fields this program does not read are not looked at.
std::string jsonKind(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kBool: return "bool";
    case json::Value::Type::kString: return "string";
    case json::Value::Type::kArray: return "array";
    case json::Value::Type::kObject: return "object";
    // A number is shown with its value, for example "number 3", so the error names what the server
    // sent.
    default: return "number " + json::Marshal(v);
  }
}

std::unexpected<base::Error> typeError(const json::Value& v, const std::string& where, std::string_view type) {
  // For example "json: cannot unmarshal number 3 into field Artifact.digest of type string".
  return base::Fail("json: cannot unmarshal " + jsonKind(v) + " into " + where + " of type " + std::string(type));
}

// The member `key` of the object `obj`, unless it is missing or null.
const json::Value* member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  // Treating null as missing leaves the field at its default, as the decoding rule above requires.
  return v && !v->IsNull() ? v : nullptr;
}

base::Result<void> readString(const json::Value& v, const std::string& field, std::string& out) {
  if (!v.IsString()) return typeError(v, "field " + field, "string");
  out = v.AsString();
  return {};
}

base::Result<void> readString(const json::Value& obj, std::string_view key, const std::string& field,
                              std::string& out) {
  const json::Value* v = member(obj, key);
  return v ? readString(*v, field, out) : base::Result<void>{};
}

base::Result<void> readInt64(const json::Value& obj, std::string_view key, const std::string& field, int64_t& out) {
  const json::Value* v = member(obj, key);
  if (!v) return {};
  // A number that AsInt64 cannot give fails just as a value that is not a number does.
  std::optional<int64_t> n = v->IsNumber() ? v->AsInt64() : std::nullopt;
  if (!n) return typeError(*v, "field " + field, "int64");
  out = *n;
  return {};
}

// A missing, null or empty time is the zero time, which the table shows as
// such; any other text must be a real instant.
base::Result<void> readTime(const json::Value& obj, std::string_view key, const std::string& field, std::string& out) {
  if (auto ok = readString(obj, key, field, out); !ok) return ok;
  if (out.empty()) return {};
  // The original text is kept in `out`; parsing only checks that it is a real instant, and a parse
  // error is wrapped with the field name.
  if (auto t = parseHarborTime(out); !t) return base::FailWrap(t.error(), "field " + field);
  return {};
}

base::Result<HarborArtifact> artifactFromJson(const json::Value& v) {
  if (!v.IsObject()) return typeError(v, "value", "Artifact");
  HarborArtifact a;
  if (auto ok = readString(v, "repository_name", "Artifact.repository_name", a.repository_name); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = readString(v, "digest", "Artifact.digest", a.digest); !ok) return base::Fail(ok.error());
  if (auto ok = readString(v, "artifact_type", "Artifact.artifact_type", a.artifact_type); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = readTime(v, "push_time", "Artifact.push_time", a.push_time); !ok) return base::Fail(ok.error());
  if (auto ok = readInt64(v, "size", "Artifact.size", a.size); !ok) return base::Fail(ok.error());
  if (const json::Value* ann = member(v, "annotations")) {
    if (!ann->IsObject()) return typeError(*ann, "field Artifact.annotations", "map[string]string");
    // A null annotation value is stored as an empty text, so the key is still present.
    for (const auto& [key, value] : ann->AsObject().Members()) {
      std::string text;
      if (!value.IsNull()) {
        if (auto ok = readString(value, "Artifact.annotations", text); !ok) return base::Fail(ok.error());
      }
      a.annotations[key] = std::move(text);
    }
  }
  if (const json::Value* tags = member(v, "tags")) {
    if (!tags->IsArray()) return typeError(*tags, "field Artifact.tags", "[]Tag");
    for (const auto& t : tags->AsArray()) {
      // Null entries in the tag list are skipped rather than failing the artifact.
      if (t.IsNull()) continue;
      if (!t.IsObject()) return typeError(t, "field Artifact.tags", "Tag");
      HarborTag tag;
      if (auto ok = readString(t, "name", "Artifact.tags.name", tag.name); !ok) return base::Fail(ok.error());
      a.tags.push_back(std::move(tag));
    }
  }
  return a;
}

base::Result<HarborRepository> repositoryFromJson(const json::Value& v) {
  if (!v.IsObject()) return typeError(v, "value", "Repository");
  HarborRepository r;
  if (auto ok = readString(v, "name", "Repository.name", r.name); !ok) return base::Fail(ok.error());
  if (auto ok = readInt64(v, "artifact_count", "Repository.artifact_count", r.artifact_count); !ok) {
    return base::Fail(ok.error());
  }
  return r;
}

template <class T, class F>
base::Result<std::vector<T>> decodeList(std::string_view body, std::string_view type, F&& one) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(base::Error::Wrap(v.error(), "decoding response"));
  std::vector<T> out;
  // A null body is an empty list. Otherwise the first item that fails to decode fails the whole
  // list, with nothing partly returned.
  if (v->IsNull()) return out;
  if (!v->IsArray()) {
    return base::Fail(base::Error::Wrap(typeError(*v, "value", "[]" + std::string(type)).error(), "decoding response"));
  }
  for (const auto& item : v->AsArray()) {
    auto x = one(item);
    if (!x) return base::Fail(base::Error::Wrap(x.error(), "decoding response"));
    out.push_back(std::move(*x));
  }
  return out;
}

// A page of artifacts holds no more than were asked for.
base::Result<HarborPage<HarborArtifact>> artifactPage(const std::string& op, const http::Response& resp, int64_t page,
                                                      int64_t page_size) {
  auto items = decodeList<HarborArtifact>(resp.body, "Artifact", artifactFromJson);
  if (!items) return base::Fail(base::Error::Wrap(items.error(), op));
  // A server returning more than the page size asked for is refused, which keeps each page within
  // the size the listing counts on.
  if (static_cast<int64_t>(items->size()) > page_size) {
    return base::Fail(op + ": page " + std::to_string(page) + " holds " + std::to_string(items->size()) +
                      " artifacts, more than the " + std::to_string(page_size) + " asked for");
  }
  // The Link header is kept so that isNextLink can decide whether another page follows; a missing
  // header becomes empty text, which ends the listing.
  return HarborPage<HarborArtifact>{std::move(*items), resp.headers.Get("Link").value_or("")};
}

}  // namespace

base::Result<http::Response> HarborRESTClient::call(const base::Context& ctx, const std::string& op,
                                                    const std::string& method, const std::string& path,
                                                    const std::vector<std::pair<std::string, std::string>>& query) {
  // base_path already holds the API prefix, for example "/api/v2.0"; each query key and value is
  // escaped and joined with "?" then "&".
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
  // Basic auth is sent only when both the user name and the password are non-empty; otherwise the
  // request goes unauthenticated.
  if (!config_.username.empty() && !config_.password.empty()) {
    req.headers.Set("Authorization", "Basic " + oci::Base64Encode(config_.username + ":" + config_.password));
  }
  // The response body is read up to kHarborMaxPageBytes.
  auto resp = config_.http->Do(ctx, req, kHarborMaxPageBytes);
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), op));
  if (resp->status < 200 || resp->status > 299) {
    std::string msg = op + ": " + method + " " + config_.base_path + path + ": " + std::to_string(resp->status) + " " +
                      statusWord(resp->status);
    if (std::string d = errorDetail(resp->body); !d.empty()) msg += ": " + base::Printable(d);
    // The error kind comes from the status, which lets callers test for not found or forbidden, as
    // ListRevisions does.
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
  return artifactPage("listProjectArtifacts", *resp, page, page_size);
}

base::Result<HarborPage<HarborArtifact>> HarborRESTClient::ListRepositoryArtifacts(
    const base::Context& ctx, const std::string& project, const std::string& repository, int64_t page,
    int64_t page_size, const std::string& sort, const std::string& q) {
  auto resp =
      call(ctx, "listArtifacts", "GET",
           "/projects/" + http::PathEscape(project) + "/repositories/" + http::PathEscape(repository) + "/artifacts",
           {{"page", std::to_string(page)}, {"page_size", std::to_string(page_size)}, {"sort", sort}, {"q", q}});
  if (!resp) return base::Fail(resp.error());
  return artifactPage("listArtifacts", *resp, page, page_size);
}

base::Result<std::vector<HarborRepository>> HarborRESTClient::ListRepositories(const base::Context& ctx,
                                                                               const std::string& project,
                                                                               const std::string& q) {
  auto resp =
      call(ctx, "listRepositories", "GET", "/projects/" + http::PathEscape(project) + "/repositories", {{"q", q}});
  if (!resp) return base::Fail(resp.error());
  auto items = decodeList<HarborRepository>(resp->body, "Repository", repositoryFromJson);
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
  // The given pair wins only when both halves are non-empty. A stored entry likewise needs both
  // halves, and a failure to read the config file falls through to the docker store.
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
  // The no-TLS setting stored for this registry decides the scheme.
  std::string scheme = *no_tls ? "http" : "https";
  auto url = http::ParseUrl(scheme + "://" + registry);
  if (!url) return base::Fail(url.error());
  if (url->host.empty()) return base::Fail("parse " + base::Quote(scheme + "://" + registry) + ": missing host");
  auto client = operations::HTTPClientForRegistry(registry);
  if (!client) return base::Fail(client.error());
  HarborClientConfig cfg;
  cfg.scheme = scheme;
  cfg.host = url->host;
  // A registry given with a path keeps it in front of the API: "harbor.local/sub" gives the base
  // path "/sub/api/v2.0".
  cfg.base_path = url->path + "/api/v2.0";
  cfg.http = *client;
  if (!cred->username.empty() && !cred->password.empty()) {
    cfg.username = cred->username;
    cfg.password = cred->password;
  }
  // The resolved credential goes back to the caller even when a half is empty, so that
  // NewHarborClient can give it to the OCI client later.
  if (creds) *creds = *cred;
  return cfg;
}

base::Result<HarborClient> NewHarborClient(const base::Context& ctx, const std::string& registry,
                                           const std::string& project, const std::string& model_name,
                                           const std::string& username, const std::string& password) {
  // A ':' or '@' would be read as a tag or digest separator in an image reference.
  if (model_name.find_first_of(":@") != std::string::npos) {
    return base::Fail("invalid modelName");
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
  // "proj/llama" in project "proj" gives "llama", "proj/a/b" gives "a/b", and a name without the
  // prefix stays as it is.
  if (repo_name.starts_with(prefix)) return repo_name.substr(prefix.size());
  return repo_name;
}

// True when the Link header holds rel="next" anywhere.
bool isNextLink(std::string_view link) { return !link.empty() && link.find("rel=\"next\"") != std::string_view::npos; }

namespace {

std::string artifactTypeFilter() { return http::QueryEscape(std::string("artifact_type=") + kModelArtifactType); }

// What the records a listing keeps take in memory, near enough to bound it:
// the texts, the records and a node's worth for every entry of a map.
size_t held(const std::string& s) { return sizeof(std::string) + s.size(); }
size_t held(const std::map<std::string, std::string>& m) {
  size_t n = 0;
  // 32 bytes per entry stand in for the map node.
  for (const auto& [k, v] : m) n += 32 + held(k) + held(v);
  return n;
}
size_t held(const HarborArtifact& a) {
  size_t n = sizeof a + held(a.repository_name) + held(a.digest) + held(a.artifact_type) + held(a.push_time) +
             held(a.annotations);
  for (const auto& t : a.tags) n += held(t.name);
  return n;
}

// Counts `more` bytes into `total`, which must stay within the listing's
// bound.
base::Result<void> keep(size_t& total, size_t more) {
  total += more;
  if (total > kHarborMaxListingBytes) {
    // The limit is shown in MiB by shifting by 20 bits.
    return base::Fail("the listing holds more than " + std::to_string(kHarborMaxListingBytes >> 20) +
                      " MiB of records");
  }
  return {};
}

// Reads pages from 1 while the server announces another, handing each to
// `visit`, so that nothing of a page stays but what `visit` keeps. An empty
// page ends the listing too: a server that says "next" without giving
// anything would otherwise be asked for ever.
template <class Fetch, class Visit>
base::Result<void> readAllPages(Fetch&& fetch, Visit&& visit) {
  for (int64_t page = 1;; ++page) {
    // The page bound is checked before the fetch, so the listing stops after kHarborMaxPages pages
    // have been read.
    if (page > kHarborMaxPages) {
      return base::Fail("more than " + std::to_string(kHarborMaxPages) + " pages of " +
                        std::to_string(kHarborPageSize) + " artifacts");
    }
    auto got = fetch(page);
    if (!got) return base::Fail(got.error());
    if (auto ok = visit(got->items); !ok) return ok;
    if (!isNextLink(got->link) || got->items.empty()) return {};
  }
}

}  // namespace

base::Result<std::vector<ModelListEntry>> HarborClient::ListModels(const base::Context& ctx) {
  const std::string q = artifactTypeFilter();
  // Keyed by model name: the number of artifacts and the set of format versions. Being ordered
  // maps and sets, the result is sorted by name, and each model's formats are sorted.
  std::map<std::string, std::pair<int64_t, std::set<std::string>>> models;
  size_t kept = 0;
  auto listed =
      readAllPages([&](int64_t page) { return Client->ListProjectArtifacts(ctx, Project, page, kHarborPageSize, q); },
                   [&](std::vector<HarborArtifact>& page) -> base::Result<void> {
                     for (const auto& a : page) {
                       std::string name = modelNameFromRepoName(Project, a.repository_name);
                       auto [m, added] = models.try_emplace(name);
                       if (added) {
                         // Only a name seen for the first time adds to the byte count, at 64 bytes
                         // on top of its text; a repeated name costs nothing more.
                         if (auto ok = keep(kept, 64 + held(name)); !ok) return ok;
                       }
                       m->second.first++;
                       auto f = a.annotations.find(kFormatVersionAnnotation);
                       // A missing or empty format annotation is listed as "unknown".
                       std::string format = f == a.annotations.end() || f->second.empty() ? "unknown" : f->second;
                       if (m->second.second.insert(format).second) {
                         if (auto ok = keep(kept, 32 + held(format)); !ok) return ok;
                       }
                     }
                     return {};
                   });
  if (!listed) {
    return base::Fail(base::Error::Wrap(listed.error(), "listing registry " + base::Quote(Registry) + " project " +
                                                            base::Quote(Project)));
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
  std::vector<HarborArtifact> arts;
  size_t kept = 0;
  auto listed = readAllPages(
      [&](int64_t page) {
        // "-push_time" asks for newest first; the order is kept in the result.
        return Client->ListRepositoryArtifacts(ctx, Project, repo, page, kHarborPageSize, "-push_time", q);
      },
      [&](std::vector<HarborArtifact>& page) -> base::Result<void> {
        // The page is handed over as non-const so each artifact can be moved out rather than
        // copied, after its size is counted.
        for (auto& a : page) {
          if (auto ok = keep(kept, held(a)); !ok) return ok;
          arts.push_back(std::move(a));
        }
        return {};
      });
  if (!listed) {
    return base::Fail(base::Error::Wrap(listed.error(), "listing artifacts from reference " + Registry + "/" + Project +
                                                            "/" + ModelName));
  }
  // No artifacts could mean an empty repository or a missing one, so the repository is looked up
  // by its full name to tell them apart.
  if (!arts.empty()) return arts;

  auto repos = Client->ListRepositories(ctx, Project, "name=" + Project + "/" + ModelName);
  if (!repos) {
    // Not found and forbidden both become "project not found", with the original error kept
    // wrapped inside.
    if (base::IsNotFound(repos.error()) || base::IsForbidden(repos.error())) {
      return base::Fail(base::Error::Wrapped("project " + base::Quote(Project) + " not found", repos.error()));
    }
    return base::Fail(base::Error::Wrap(repos.error(), "listing repositories in project " + base::Quote(Project)));
  }
  if (repos->empty()) {
    return base::Fail("repository " + base::Quote(ModelName) + " not found in project " + base::Quote(Project),
                      base::ErrorKind::kNotFound);
  }
  // The repository exists but holds no model artifacts: an empty list, not an error.
  return std::vector<HarborArtifact>{};
}

ManifestSummary summarizeManifest(const oci::Manifest& m) {
  ManifestSummary s;
  s.Layers = static_cast<int64_t>(m.layers.size());
  // Sizes are never negative; a sum beyond the range stays at its top.
  auto add = [&](int64_t size) { s.Size = size > INT64_MAX - s.Size ? INT64_MAX : s.Size + size; };
  add(m.config.size);
  for (const auto& l : m.layers) add(l.size);
  return s;
}

base::Result<std::vector<RevisionWithManifest>> HarborClient::ListRevisionsWithManifests(const base::Context& ctx) {
  auto arts = ListRevisions(ctx);
  if (!arts) return base::Fail(arts.error());
  std::vector<RevisionWithManifest> out;
  if (arts->empty()) return out;
  // A client maker set on this HarborClient is used in place of NewOciClient; one client serves
  // every manifest fetch.
  NewOciClientFunc make = newOciClientFunc ? newOciClientFunc : NewOciClientFunc(NewOciClient);
  auto oc = make(*this, ModelName, "", "", creds.username, creds.password);
  if (!oc) return base::Fail(base::Error::Wrap(oc.error(), "creating OCI client"));
  out.reserve(arts->size());
  for (auto& a : *arts) {
    const std::string where = "getting manifest for " + base::Printable(a.digest);
    // Fetched by its digest, never by a text that would pass for a tag.
    if (auto ok = oci::ValidateDigest(a.digest); !ok) return base::FailWrap(ok.error(), where);
    auto m = oc->GetManifestByDigest(ctx, a.digest);
    // One failed fetch fails the whole listing; the results keep the order of ListRevisions.
    if (!m) return base::FailWrap(m.error(), where);
    out.push_back({std::move(a), summarizeManifest(*m)});
  }
  return out;
}

base::Result<void> HarborClient::DeleteModel(const base::Context& ctx) {
  // Deletes the whole repository, and with it every revision of the model.
  auto r = Client->DeleteRepository(ctx, Project, http::PathEscape(ModelName));
  if (!r) {
    return base::Fail(base::Error::Wrap(r.error(), "deleting " + base::Quote(Project) + " " + base::Quote(ModelName)));
  }
  return {};
}

}  // namespace vusk::operations::models
