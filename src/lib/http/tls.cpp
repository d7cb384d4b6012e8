// TLS of a request: the set-up parsed once per client and applied to each
// connection's context, and the handshake's trace events.
#include <openssl/ssl.h>

#include "lib/http/internal.h"

namespace http {
namespace {

std::string TlsVersionName(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default: return SSL_get_version(ssl);
  }
}

void InfoCallback(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* h = static_cast<Hop*>(SSL_CTX_get_app_data(ctx));
  // The context outlives the request on a kept connection: forget the hop
  // once its handshake is reported.
  SSL_CTX_set_app_data(ctx, nullptr);
  if (!h || h->tls_done) return;
  h->tls_done = true;
  if (h->trace && h->trace->tls_handshake_done) {
    TLSStateInfo st;
    st.version = TlsVersionName(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) st.cipher_suite = SSL_CIPHER_standard_name(c);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.server_name = sni;
    st.handshake_complete = true;
    h->trace->tls_handshake_done(st, "");
  }
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (auto ok = h->impl->tls->Apply(ctx); !ok) return CURLE_SSL_CERTPROBLEM;
  if (h->trace) {
    h->tls_started = true;
    if (h->trace->tls_handshake_start) h->trace->tls_handshake_start();
    SSL_CTX_set_app_data(ctx, h);
    SSL_CTX_set_info_callback(ctx, InfoCallback);
  }
  return CURLE_OK;
}

}  // namespace

// The files of the settings read (each with a limit), their texts parsed.
base::Result<std::shared_ptr<const crypto::TlsClientSetup>> TlsSetupFor(const TlsConfig& tls) {
  crypto::TlsClientSettings s;
  s.verify = !tls.insecure_skip_verify;
  s.load_system_roots = false;  // libcurl has loaded its own
  if (!tls.ca_file.empty() || !tls.ca_pem.empty()) {
    std::string roots;
    if (!tls.ca_file.empty()) {
      auto pem = crypto::ReadPemFile(tls.ca_file);
      if (!pem) return base::Fail(pem.error());
      roots = std::move(*pem);
    }
    if (!tls.ca_pem.empty()) roots += "\n" + tls.ca_pem;
    s.roots_pem = std::move(roots);
  }
  const std::pair<const std::string*, std::string*> pems[] = {{&tls.client_cert_file, &s.client_cert_pem},
                                                              {&tls.client_key_file, &s.client_key_pem}};
  s.client_cert_pem = tls.client_cert_pem;
  s.client_key_pem = tls.client_key_pem;
  for (const auto& [file, pem] : pems) {
    if (!pem->empty() || file->empty()) continue;
    auto text = crypto::ReadPemFile(*file);
    if (!text) return base::Fail(text.error());
    *pem = std::move(*text);
  }
  return crypto::TlsClientSetup::New(s);
}

// Protocol floor, trust roots (ours replace the system's entirely), client
// certificate and key, all applied by SslCtxCallback through the set-up the
// exec channel shares; libcurl checks the peer and its name. An https proxy
// gets the same settings as the server, as the exec channel has it.
void SetUpTls(CURL* c, Hop& h, const TlsConfig& tls, bool own_roots) {
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (own_roots) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &h);
}

}  // namespace http
