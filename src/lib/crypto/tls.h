// The TLS client set-up that the HTTP client and the Kubernetes exec channel
// share: the module's protocol floor, whom to trust, whether to verify, the
// certificate to present, and the name the server must prove.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;
struct x509_st;
struct evp_pkey_st;

namespace crypto {

// Roots, certificates and keys are small; nothing larger is read.
inline constexpr size_t kMaxPemFileBytes = 4 << 20;

// A PEM file's text. Errors read "open PATH: ..." or "read PATH: ..."; a
// file larger than kMaxPemFileBytes fails with "read PATH: file too large"
// as soon as that is known (a device that never ends, say).
base::Result<std::string> ReadPemFile(const std::string& path);

struct TlsClientSettings {
  // PEM roots to trust instead of the system's; none: the system's, which
  // Apply loads unless the caller's library does (libcurl loads its own).
  std::optional<std::string> roots_pem;
  bool load_system_roots = true;
  // Both or neither.
  std::string client_cert_pem, client_key_pem;
  bool verify = true;
};

// The settings parsed once, to be applied to any number of contexts.
class TlsClientSetup {
 public:
  // Errors read "loading the client certificate: ..." or "loading the client
  // key: ..."; roots that hold no certificate are not an error here (see
  // RootCount).
  static base::Result<std::shared_ptr<const TlsClientSetup>> New(const TlsClientSettings& settings);
  ~TlsClientSetup();
  TlsClientSetup(const TlsClientSetup&) = delete;
  TlsClientSetup& operator=(const TlsClientSetup&) = delete;

  // The certificates found in roots_pem; 0 when the system's roots are used.
  size_t RootCount() const { return root_count_; }
  bool OwnRoots() const { return roots_ != nullptr; }

  // Sets the protocol floor, the roots, the verification and the client
  // certificate.
  base::Result<void> Apply(ssl_ctx_st* ctx) const;

 private:
  TlsClientSetup() = default;
  x509_store_st* roots_ = nullptr;
  size_t root_count_ = 0;
  x509_st* cert_ = nullptr;
  std::vector<x509_st*> chain_;
  evp_pkey_st* key_ = nullptr;
  bool verify_ = true;
  bool load_system_roots_ = true;
};

// Per connection: `name` goes out as the server name (unless it is an
// address) and, with `verify`, the certificate must be valid for it.
void ExpectPeer(ssl_st* ssl, const std::string& name, bool verify);

}  // namespace crypto
