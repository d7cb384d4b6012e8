// Request tracing: the context that carries the hooks, and libcurl's
// callbacks that report a traced request's connection events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/http/internal.h"

namespace http {
namespace {

const int kTraceKey = 0;

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string HostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

int ResolverStartCallback(void*, void*, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  auto u = ParseUrl(h->url);
  std::string host = u ? u->Hostname() : "";
  // libcurl starts its resolver for an address too; no lookup happens then.
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) return 0;
  h->dns_started = true;
  if (h->trace->dns_start) h->trace->dns_start(DNSStartInfo{host});
  return 0;
}

curl_socket_t OpenSocketCallback(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* h = static_cast<Hop*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::string text = SockaddrText(&addr->addr);
    if (h->dns_started && !h->dns_done) {
      h->dns_done = true;
      std::string ip = text.substr(0, text.rfind(':'));
      if (ip.starts_with("[")) ip = ip.substr(1, ip.size() - 2);
      if (h->trace->dns_done) h->trace->dns_done(DNSDoneInfo{{ip}, "", false});
    }
    ++h->sockets;
    if (h->trace->connect_start) h->trace->connect_start("tcp", text);
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int PrereqCallback(void* ud, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* h = static_cast<Hop*>(ud);
  h->got_conn = true;
  h->conn_key = HostPort(local_ip, local_port) + "->" + HostPort(remote_ip, remote_port);
  GotConnInfo info;
  info.conn = h->conn_key;
  info.reused = h->sockets == 0;
  if (info.reused) {
    std::lock_guard<std::mutex> lock(h->impl->mu);
    auto it = h->impl->last_used.find(h->conn_key);
    if (it != h->impl->last_used.end()) {
      info.was_idle = true;
      info.idle_time = std::chrono::steady_clock::now() - it->second;
    }
  }
  if (h->trace->got_conn) h->trace->got_conn(info);
  return CURL_PREREQFUNC_OK;
}

int DebugCallback(CURL*, curl_infotype type, char*, size_t, void* ud) {
  // Only the fact that the request head went out is used; the data, which
  // holds the Authorization header, is never looked at.
  auto* h = static_cast<Hop*>(ud);
  if (type == CURLINFO_HEADER_OUT && !h->has_body) h->FireWrote();
  return 0;
}

}  // namespace

base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<ClientTrace> trace) {
  return base::WithValue(ctx, &kTraceKey, std::move(trace));
}

std::shared_ptr<ClientTrace> ContextClientTrace(const base::Context& ctx) {
  return std::static_pointer_cast<ClientTrace>(ctx.Value(&kTraceKey));
}

// The callbacks that report a traced request's connection events.
void SetUpTrace(CURL* c, Hop& h) {
  curl_easy_setopt(c, CURLOPT_RESOLVER_START_FUNCTION, ResolverStartCallback);
  curl_easy_setopt(c, CURLOPT_RESOLVER_START_DATA, &h);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, PrereqCallback);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
  // The debug callback (which needs the verbose switch) only notes that
  // the request head was sent; libcurl prints nothing itself.
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, DebugCallback);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &h);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
}

// Reports the connection a transfer is about to look for, as "host:port".
void StartTrace(ClientTrace& trace, const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return;
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::string host = u->Hostname();
  trace.get_conn(host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port);
}

// Reports the trace events a failed transfer left open, and notes when the
// connection was last used.
void EndTrace(Hop& h, ClientState& state, CURLcode code, const std::string& detail) {
  ClientTrace* trace = h.trace;
  if (!trace) return;
  if (code != CURLE_OK) {
    if (h.dns_started && !h.dns_done && trace->dns_done) trace->dns_done(DNSDoneInfo{{}, detail, false});
    if (h.tls_started && !h.tls_done && trace->tls_handshake_done) trace->tls_handshake_done(TLSStateInfo{}, detail);
    if (h.got_conn && !h.wrote) h.FireWrote(detail);
  } else if (h.got_conn) {
    h.FireWrote();
  }
  if (h.got_conn && !h.conn_key.empty()) {
    std::lock_guard<std::mutex> lock(state.mu);
    state.last_used[h.conn_key] = std::chrono::steady_clock::now();
  }
}

}  // namespace http
