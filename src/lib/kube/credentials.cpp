/*
 * Supplies the changing credentials that requests use: a token read from a rotating file, and one
 * produced by running an exec plugin as a child process. TokenFile and ExecPlugin each keep their
 * current value under their own mutex, and re-read or re-run only when it is older than allowed,
 * has expired, or was refused. The plugin gets KUBERNETES_EXEC_INFO in its environment, and its
 * standard output is parsed as an ExecCredential whose status becomes the cached Credential.
 * RunLocked expects mu_ to be held already, so it is reached only through Get and Refused.
 */
#include "lib/kube/credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include "lib/base/duration.h"
#include "lib/base/file.h"
#include "lib/base/process.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"

// The process environment, copied into the plugin's environment apart from the variables that are
// overridden.
extern char** environ;

namespace kube {
namespace {

constexpr size_t kMaxPluginOutput = 1 << 20;

base::Error Invalid(std::string msg) { return base::Error(std::move(msg)); }

// A missing field and a non-string field both read as empty, so each later check treats them
// alike.
std::string Str(const json::Value* v) { return v && v->IsString() ? v->AsString() : ""; }

// A token goes into a header, which no server takes this large.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

// The install hint as the user wrote it, line by line, but for what could
// drive the terminal.
std::string ShownHint(const std::string& hint) {
  std::string shown;
  // Splitting first keeps the line breaks between lines, while each line on its own goes through
  // Printable.
  for (std::string_view line : base::Split(std::string(base::TrimSpace(hint)), "\n")) {
    if (!shown.empty()) shown += "\n";
    shown += base::Printable(line);
  }
  return shown;
}

}  // namespace

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto text = base::ReadFile(path, kMaxTokenFileBytes);
  if (!text) return base::Fail(text.error());
  // For example, a file holding "abc\n" gives "abc".
  return std::string(base::TrimSpace(*text));
}

TokenFile::TokenFile(std::string path, std::string token, std::chrono::nanoseconds max_age)
    : path_(std::move(path)), max_age_(max_age), token_(std::move(token)), read_at_(std::chrono::steady_clock::now()) {}

std::string TokenFile::Token() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!stale_ && now - read_at_ < max_age_) return token_;
  // An unreadable or empty file keeps token_ and leaves read_at_ and stale_ as they were, so every
  // later call tries the file again.
  if (auto t = ReadTokenFile(path_); t && !t->empty()) {
    token_ = std::move(*t);
    read_at_ = now;
    stale_ = false;
  }
  return token_;
}

void TokenFile::Refused(const std::string& used) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a refusal of the token now held forces a re-read; a refused token that rotation has
  // already replaced changes nothing.
  if (used == token_) stale_ = true;
}

base::Result<Credential> ExecPlugin::Get(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Without expiry_, the credential stays in use until the server refuses it.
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
  // It never gets the terminal (nothing here prompts): one that insists on
  // it cannot run.
  if (settings_.interactive == Interactive::kAlways)
    return base::Fail(Invalid(std::string("exec plugin cannot support interactive mode: ") +
                              (isatty(0) ? "plugins are not given the terminal here"
                                         : "standard input is not a terminal")));
  json::Object spec;
  if (settings_.cluster) spec.Set("cluster", *settings_.cluster);
  spec.Set("interactive", false);
  // The map's range constructor keeps the first of any duplicate names, and the line below then
  // replaces any KUBERNETES_EXEC_INFO given in the settings.
  std::map<std::string, std::string> over(settings_.env.begin(), settings_.env.end());
  over["KUBERNETES_EXEC_INFO"] = json::Marshal(json::Value(json::Object{
      {"kind", "ExecCredential"},
      {"apiVersion", settings_.api_version},
      {"spec", json::Value(std::move(spec))},
  }));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Dropping the overridden names leaves each variable once in the environment.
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
  // Counted before the run, so runs that fail count as well.
  ++runs_;
  auto ran = base::RunProgram(ctx, run);
  const std::string what = "exec plugin: executable " + command;
  if (!ran) {
    // A cancelled or expired context's own error is passed on unchanged.
    if (ctx.Err()) return base::Fail(ran.error());
    if (ran.error().IsKind(base::ErrorKind::kDeadlineExceeded))
      return base::Fail(Invalid(what + " did not answer within " + base::FormatDuration(settings_.time_limit)));
    // The error keeps kNotExist so that callers can tell a missing command apart from other
    // failures.
    if (ran.error().IsKind(base::ErrorKind::kNotExist)) {
      std::string hint = ShownHint(settings_.install_hint);
      return base::Fail(base::Error("exec: executable " + command + " not found" + (hint.empty() ? "" : "\n\n" + hint),
                                    base::ErrorKind::kNotExist));
    }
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
  // Exactly one of the certificate and the key is refused.
  if (cred.client_cert_pem.empty() != cred.client_key_pem.empty())
    return base::Fail(Invalid(
        "exec plugin: invalid client certificate: both clientCertificateData and clientKeyData must be specified"));
  if (cred.bearer_token.empty() && cred.client_cert_pem.empty())
    return base::Fail(Invalid("exec plugin didn't return a token or cert/key pair"));
  std::optional<std::chrono::system_clock::time_point> expiry;
  // Without expirationTimestamp there is no expiry.
  if (std::string exp = Str(st->Find("expirationTimestamp")); !exp.empty()) {
    auto t = base::ParseRfc3339(exp);
    if (!t) return base::Fail(base::Error::Wrap(t.error(), "exec plugin: decoding stdout"));
    // A plugin may write the zero time, 0001-01-01T00:00:00Z, for "no expiry".
    if (!t->IsZero()) expiry = t->TimePoint();
  }
  // cached_ and expiry_ change only after every check has passed, so a failed run leaves the
  // previous state as it was.
  cached_ = std::move(cred);
  expiry_ = expiry;
  return {};
}

}  // namespace kube
