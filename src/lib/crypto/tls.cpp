/*
 * Turns PEM roots, a client certificate with its chain, and a key into OpenSSL objects once, then
 * applies them to TLS contexts and connections. TlsClientSetup::New parses and checks the settings
 * into a setup that owns its store, certificates and key. Apply puts the protocol floor, trust,
 * verification mode and client identity on each SSL_CTX. ExpectPeer, called for each SSL
 * connection, sets the server name and the name or address the certificate must match.
 */
#include "lib/crypto/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include "lib/base/file.h"
#include "lib/crypto/fips.h"

namespace crypto {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryBio(const std::string& pem) {
  // A read-only BIO over the string's own bytes, so the string must outlive the BIO.
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
}

// OpenSSL's reason for the last failure, its queue emptied.
std::string LastSslError(const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason ? reason : fallback;
  ERR_clear_error();
  return text;
}

bool IsAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

base::Result<std::string> ReadPemFile(const std::string& path) { return base::ReadFile(path, kMaxPemFileBytes); }

base::Result<std::shared_ptr<const TlsClientSetup>> TlsClientSetup::New(const TlsClientSettings& settings) {
  // Built with new because the constructor is private. On any early return below, the shared_ptr
  // destroys the setup, and the destructor frees whatever was already loaded.
  std::shared_ptr<TlsClientSetup> s(new TlsClientSetup());
  s->verify_ = settings.verify;
  s->load_system_roots_ = settings.load_system_roots;
  if (settings.roots_pem) {
    s->roots_ = X509_STORE_new();
    Bio bio = MemoryBio(*settings.roots_pem);
    // The store takes its own reference to each certificate, so ours is freed at once. Roots that
    // hold no certificate leave an empty store, which still replaces the system's.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(s->roots_, cert);
      X509_free(cert);
      ++s->root_count_;
    }
    ERR_clear_error();  // the loop ends on a "no start line" error
  }
  if (!settings.client_cert_pem.empty()) {
    Bio bio = MemoryBio(settings.client_cert_pem);
    // The first certificate is the client's own. Any that follow are kept in chain_, which owns
    // them until the destructor.
    s->cert_ = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (!s->cert_) return base::Fail("loading the client certificate: " + LastSslError("no certificate"));
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) s->chain_.push_back(extra);
    ERR_clear_error();
  }
  if (!settings.client_key_pem.empty()) {
    Bio bio = MemoryBio(settings.client_key_pem);
    s->key_ = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!s->key_) return base::Fail("loading the client key: " + LastSslError("no key"));
  }
  if ((s->cert_ == nullptr) != (s->key_ == nullptr))
    return base::Fail(s->cert_ ? "loading the client key: a certificate needs its key"
                               : "loading the client certificate: a key needs its certificate");
  if (s->cert_ && X509_check_private_key(s->cert_, s->key_) != 1)
    return base::Fail("loading the client key: " + LastSslError("the key does not match the certificate"));
  return std::shared_ptr<const TlsClientSetup>(std::move(s));
}

TlsClientSetup::~TlsClientSetup() {
  X509_STORE_free(roots_);
  X509_free(cert_);
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

base::Result<void> TlsClientSetup::Apply(SSL_CTX* ctx) const {
  SSL_CTX_set_min_proto_version(ctx, MinTlsVersion());
  if (roots_) {
    // set1 gives the context its own reference to the store, so one store serves every context.
    // System roots are loaded only when no roots were given.
    SSL_CTX_set1_cert_store(ctx, roots_);
  } else if (load_system_roots_) {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  SSL_CTX_set_verify(ctx, verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (cert_) {
    if (SSL_CTX_use_certificate(ctx, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1)
      return base::Fail("loading the client certificate: " + LastSslError("refused"));
    // Cleared first so that applying the setup to the same context again does not repeat the
    // chain.
    SSL_CTX_clear_chain_certs(ctx);
    for (X509* c : chain_)
      if (SSL_CTX_add1_chain_cert(ctx, c) != 1)
        return base::Fail("loading the client certificate: " + LastSslError("refused"));
  }
  return {};
}

void ExpectPeer(SSL* ssl, const std::string& name, bool verify) {
  const bool address = IsAddress(name);
  if (!address) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!verify) return;
  if (address) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set1_host(ssl, name.c_str());
  }
}

}  // namespace crypto
