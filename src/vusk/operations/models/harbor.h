// The model store as a Harbor project: parsing "<registry>/<projectName>",
// and the Harbor v2.0 REST calls that list models and revisions and delete
// whole models. Manifests of listed revisions come through the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/oci/auth.h"
#include "lib/oci/types.h"
#include "vusk/operations/models/model_store.h"
#include "vusk/operations/models/oci_client.h"

namespace vusk::operations::models {

base::Result<ModelStore> ParseModelStore(std::string_view text);

// Harbor's artifact record, as far as the model store reads it.
struct HarborTag {
  std::string name;
};
struct HarborArtifact {
  std::string repository_name;  // "project/model"
  std::string digest;
  std::string artifact_type;
  std::string push_time;  // as the server wrote it (checked RFC 3339); empty for the zero time
  int64_t size = 0;
  std::map<std::string, std::string> annotations;
  std::vector<HarborTag> tags;  // in the server's order
};

struct HarborRepository {
  std::string name;
  int64_t artifact_count = 0;
};

// Settings of the REST client: where Harbor is and how requests authenticate.
struct HarborClientConfig {
  std::string scheme;  // "http" or "https"
  std::string host;    // host[:port]
  std::string base_path = "/api/v2.0";
  std::shared_ptr<http::Client> http;
  std::string username, password;  // basic authorization when both are set
};

// One page of a list call.
template <class T>
struct HarborPage {
  std::vector<T> items;
  std::string link;  // the Link header, empty when none
};

// A date-time of a Harbor reply (RFC 3339) in its parts, in the zone it was
// written in.
struct HarborTime {
  std::string date;    // "2024-03-05"
  std::string clock;   // "14:07:09"
  std::string millis;  // "120": the fraction cut or padded to three digits
  std::string zone;    // "Z" for a zero offset, else "+01:00"
};
// Refuses what is no real instant: month 13, February 30, hour 24, second 60,
// an offset of 24 hours or more. Errors read `parsing time "TEXT": ...`.
base::Result<HarborTime> parseHarborTime(std::string_view text);

// Limits on what a listing takes in. A page of 100 records is some hundred
// KiB from Harbor; what a listing holds in all (artifact records and model
// entries) is counted as it is kept. A revision's manifest is read one at a
// time, within the registry client's manifest limit, and only its summary
// stays.
inline constexpr size_t kHarborMaxPageBytes = 4u << 20;
inline constexpr size_t kHarborMaxListingBytes = 64u << 20;

// A thin client of the Harbor v2.0 calls the model store makes. A status
// other than 2xx is an error naming the call and the status, with the kind
// of the status (bad request, unauthorized, forbidden, not found, internal).
// Path parameters are escaped once here; callers pre-escape what must travel
// escaped twice.
class HarborRESTClient {
 public:
  explicit HarborRESTClient(HarborClientConfig config) : config_(std::move(config)) {}

  base::Result<HarborPage<HarborArtifact>> ListProjectArtifacts(const base::Context& ctx, const std::string& project,
                                                                int64_t page, int64_t page_size, const std::string& q);
  base::Result<HarborPage<HarborArtifact>> ListRepositoryArtifacts(const base::Context& ctx, const std::string& project,
                                                                   const std::string& repository, int64_t page,
                                                                   int64_t page_size, const std::string& sort,
                                                                   const std::string& q);
  base::Result<std::vector<HarborRepository>> ListRepositories(const base::Context& ctx, const std::string& project,
                                                               const std::string& q);
  base::Result<void> DeleteRepository(const base::Context& ctx, const std::string& project,
                                      const std::string& repository);

  const HarborClientConfig& Config() const { return config_; }

 private:
  base::Result<http::Response> call(const base::Context& ctx, const std::string& op, const std::string& method,
                                    const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& query);
  HarborClientConfig config_;
};

struct ModelListEntry {
  std::string Name;
  int64_t RevisionCount = 0;
  std::vector<std::string> Formats;  // ascending; "unknown" for none
};

// What a listing keeps of a revision's manifest. A manifest of many files is
// megabytes; every revision is listed, so only its figures stay.
struct ManifestSummary {
  int64_t Layers = 0;
  int64_t Size = 0;  // of the config and the layers, as the manifest gives them
};
ManifestSummary summarizeManifest(const oci::Manifest& m);

struct RevisionWithManifest {
  HarborArtifact Artifact;
  ManifestSummary Manifest;
};

// Makes the registry client for manifests, as NewOciClient does.
using NewOciClientFunc = std::function<base::Result<OciClient>(
    const ModelStore&, const std::string& model_name, const std::string& tag, const std::string& digest,
    const std::string& username, const std::string& password)>;

// Stops a listing on a server that announces a next page for ever.
inline constexpr int64_t kHarborMaxPages = 10000;
inline constexpr int64_t kHarborPageSize = 100;

class HarborClient : public ModelStore {
 public:
  std::string ModelName;
  std::shared_ptr<HarborRESTClient> Client;

  base::Result<std::vector<ModelListEntry>> ListModels(const base::Context& ctx);
  // Newest push first.
  base::Result<std::vector<HarborArtifact>> ListRevisions(const base::Context& ctx);
  base::Result<std::vector<RevisionWithManifest>> ListRevisionsWithManifests(const base::Context& ctx);
  base::Result<void> DeleteModel(const base::Context& ctx);

 private:
  friend base::Result<HarborClient> NewHarborClient(const base::Context&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&, const std::string&);
  oci::Credential creds;
  NewOciClientFunc newOciClientFunc;
};

// No request is made here: credentials and TLS settings are resolved once.
base::Result<HarborClient> NewHarborClient(const base::Context& ctx, const std::string& registry,
                                           const std::string& project, const std::string& model_name,
                                           const std::string& username, const std::string& password);

// Flag args first, then the credentials file, then the Docker-style store.
base::Result<oci::Credential> resolveCredentials(const base::Context& ctx, const std::string& registry,
                                                 const std::string& username, const std::string& password);
base::Result<HarborClientConfig> getHarborClientConfig(const base::Context& ctx, const std::string& registry,
                                                       const std::string& username, const std::string& password,
                                                       oci::Credential* creds);
std::string modelNameFromRepoName(const std::string& project, const std::string& repo_name);
bool isNextLink(std::string_view link);

}  // namespace vusk::operations::models
