#include "lib/kube/credentials.h"

#include <cstdlib>
#include <ctime>
#include <map>

#include "lib/base/duration.h"
#include "lib/base/process.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

extern char** environ;

namespace kube {
namespace {

constexpr size_t kMaxPluginOutput = 1 << 20;

base::Error Invalid(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

std::string Str(const json::Value* v) { return v && v->IsString() ? v->AsString() : ""; }

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return base::Fail(Invalid("parsing time " + base::Quote(s) + " as RFC 3339")); };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
  size_t i = 19;
  std::chrono::nanoseconds fraction{0};
  if (s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 1000000000;
    int64_t ns = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 1) {
        scale /= 10;
        ns += (s[i] - '0') * scale;
      }
      ++i;
    }
    if (i == start) return bad();
    fraction = std::chrono::nanoseconds(ns);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t t = static_cast<int64_t>(timegm(&tm)) - offset;
  // The clock counts nanoseconds: times past 2262 are as good as never.
  if (t > std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1)
    return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(std::chrono::seconds(t)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

base::Result<Credential> ExecPlugin::Get(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  bool expired = expiry_ && std::chrono::system_clock::now() > *expiry_;
  if (!cached_ || expired) {
    if (auto ran = RunLocked(ctx); !ran) return base::Fail(ran.error());
  }
  return *cached_;
}

void ExecPlugin::Refused(const base::Context& ctx, const Credential& used) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cached_ || *cached_ != used) return;  // already replaced
  cached_.reset();
  (void)RunLocked(ctx);
}

int ExecPlugin::Runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

base::Result<void> ExecPlugin::RunLocked(const base::Context& ctx) {
  const std::string& command = settings_.command;
  std::map<std::string, std::string> over(settings_.env.begin(), settings_.env.end());
  over["KUBERNETES_EXEC_INFO"] = json::Marshal(json::Value(json::Object{
      {"kind", "ExecCredential"},
      {"apiVersion", settings_.api_version},
      {"spec", json::Value(json::Object{{"interactive", false}})},
  }));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!over.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : over) env.push_back(k + "=" + v);

  base::ProgramRun run;
  run.argv.push_back(command);
  run.argv.insert(run.argv.end(), settings_.args.begin(), settings_.args.end());
  run.env = std::move(env);
  run.inherit_stderr = true;  // the plugin may tell the user why it fails
  run.time_limit = settings_.time_limit;
  run.max_output = kMaxPluginOutput;
  ++runs_;
  auto ran = base::RunProgram(ctx, run);
  const std::string what = "exec plugin: executable " + command;
  if (!ran) {
    if (ctx.Err()) return base::Fail(ran.error());
    if (ran.error().IsKind(base::ErrorKind::kDeadlineExceeded))
      return base::Fail(Invalid(what + " did not answer within " + base::FormatDuration(settings_.time_limit)));
    return base::Fail(Invalid(what + " failed: " + ran.error().Message()));
  }
  if (!ran->Succeeded()) return base::Fail(Invalid(what + " failed with exit code " + std::to_string(ran->exit_code)));

  auto answer = json::Parse(ran->output);
  const json::Value* st = answer && answer->IsObject() ? answer->Find("status") : nullptr;
  if (!st || !st->IsObject()) return base::Fail(Invalid("exec plugin: decoding stdout: not an ExecCredential"));
  if (std::string v = Str(answer->Find("apiVersion")); v != settings_.api_version)
    return base::Fail(Invalid("exec plugin is configured to use API version " + settings_.api_version +
                              ", plugin returned version " +
                              (v.empty() ? "(none)" : base::Printable(v.substr(0, 256)))));
  Credential cred;
  cred.bearer_token = Str(st->Find("token"));
  cred.client_cert_pem = Str(st->Find("clientCertificateData"));
  cred.client_key_pem = Str(st->Find("clientKeyData"));
  if (cred.client_cert_pem.empty() != cred.client_key_pem.empty())
    return base::Fail(Invalid(
        "exec plugin: invalid client certificate: both clientCertificateData and clientKeyData must be specified"));
  if (cred.bearer_token.empty() && cred.client_cert_pem.empty())
    return base::Fail(Invalid("exec plugin didn't return a token or cert/key pair"));
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (std::string exp = Str(st->Find("expirationTimestamp")); !exp.empty()) {
    auto t = ParseRfc3339(exp);
    if (!t) return base::Fail(base::Error::Wrap(t.error(), "exec plugin: decoding stdout"));
    expiry = *t;
  }
  cached_ = std::move(cred);
  expiry_ = expiry;
  return {};
}

}  // namespace kube
