/*
 * Turns on HTTP connection tracing when the environment variable VUSK_HTTP_TRACE is exactly "1".
 * In that case WithHTTPTracing attaches an http::ClientTrace to the context, and each hook writes
 * one UTC-timestamped line to standard error for its event; otherwise the context is returned
 * unchanged. traceLinef does the printf-style formatting and the single write. The helpers give
 * errors, booleans and header maps a fixed text form.
 */
#include "vusk/operations/trace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace vusk::operations {
namespace {

// An empty error string means there was no error and prints as "<nil>".
std::string ErrText(const std::string& err) { return err.empty() ? "<nil>" : err; }
std::string BoolText(bool b) { return b ? "true" : "false"; }

// A header name with its first character and each one after a "-" in upper
// case, the others in lower case: "content-type" -> "Content-Type".
std::string CanonicalKey(const std::string& k) {
  std::string out = k;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The next character is upper-cased only after a '-', so "x-ab-C" becomes "X-Ab-C".
    upper = c == '-';
  }
  return out;
}

// A peer's names and values escaped, so that none can drive the terminal.
std::string HeaderMap(const http::Headers& h) {
  // std::map sorts the keys, and names that canonicalise alike, such as "accept" and "ACCEPT", are
  // merged under "Accept" with all their values.
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : h.Fields()) m[base::Printable(CanonicalKey(k))].push_back(base::Printable(v));
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(k + ":" + base::FormatList(v));
  return "map[" + base::Join(parts, " ") + "]";
}

}  // namespace

void traceLinef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The length is measured on a copy because vsnprintf consumes the va_list it is given; args
  // stays unused for the real write.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative n, a format error, leaves the text empty, but the line is still written with its
  // stamp.
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // Passing size()+1 lets vsnprintf put its closing NUL in the string's own terminator slot, so
  // all n characters fit.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The stamp has second resolution and is always 20 characters, well within the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(stamp) + " VUSK_HTTP_TRACE " + text + "\n";
  // One write, so that lines of concurrent transfers never mix.
  (void)!write(2, line.data(), line.size());
}

base::Context WithHTTPTracing(const base::Context& ctx) {
  const char* v = std::getenv("VUSK_HTTP_TRACE");
  // Any other value, such as "true", leaves tracing off.
  if (v == nullptr || std::string(v) != "1") return ctx;
  auto t = std::make_shared<http::ClientTrace>();
  t->get_conn = [](const std::string& host_port) { traceLinef("GetConn: %s", host_port.c_str()); };
  t->dns_start = [](const http::DNSStartInfo& i) { traceLinef("DNSStart: {Host:%s}", i.host.c_str()); };
  t->dns_done = [](const http::DNSDoneInfo& i) {
    traceLinef("DNSDone: {Addrs:%s Err:%s Coalesced:%s}", base::FormatList(i.addrs).c_str(), ErrText(i.err).c_str(),
               BoolText(i.coalesced).c_str());
  };
  t->connect_start = [](const std::string& network, const std::string& addr) {
    traceLinef("ConnectStart: %s %s", network.c_str(), addr.c_str());
  };
  t->got_conn = [](const http::GotConnInfo& i) {
    traceLinef("GotConn: {Conn:%s Reused:%s WasIdle:%s IdleTime:%s}", i.conn.c_str(), BoolText(i.reused).c_str(),
               BoolText(i.was_idle).c_str(), base::FormatDuration(i.idle_time).c_str());
  };
  t->tls_handshake_start = [] { traceLinef("TLSHandshakeStart"); };
  t->tls_handshake_done = [](const http::TLSStateInfo& s, const std::string& err) {
    traceLinef("TLSHandshakeDone: {Version:%s HandshakeComplete:%s CipherSuite:%s ServerName:%s} %s", s.version.c_str(),
               BoolText(s.handshake_complete).c_str(), s.cipher_suite.c_str(), s.server_name.c_str(),
               ErrText(err).c_str());
  };
  t->wrote_request = [](const http::WroteRequestInfo& i) {
    traceLinef("WroteRequest: {Err:%s}", ErrText(i.err).c_str());
  };
  t->got_first_response_byte = [] { traceLinef("GotFirstResponseByte"); };
  t->got_1xx_response = [](int code, const http::Headers& h) {
    traceLinef("Got1xxResponse: %d %s", code, HeaderMap(h).c_str());
  };
  // The trace is held through a shared_ptr, so the hooks remain valid for as long as the returned
  // context keeps them.
  return http::WithClientTrace(ctx, std::move(t));
}

}  // namespace vusk::operations
