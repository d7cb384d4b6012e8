/*
 * Logs in to a registry, logs out and lists stored servers, all through the repository settings in
 * config. doLogin asks for a missing username or password, then checks the credentials with a ping
 * before it saves anything. For the default OCI pinger, the ping goes through an authenticating
 * client built from the server's TLS settings. Logout clears one server's entry, or every entry
 * when the server is empty. The list prints the stored names through base::Printable.
 */
#include "vusk/operations/repo/repo.h"

#include <unistd.h>

#include <iostream>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/term/password.h"
#include "vusk/config/config.h"
#include "vusk/identity.h"
#include "vusk/operations/registry_http.h"

namespace vusk::operations::repo {

base::Result<std::string> terminalReader::ReadPassword(int fd, const std::function<void()>& prompt) {
  return term::ReadPassword(fd, prompt);
}

base::Result<std::shared_ptr<ociRegistryPinger>> ociRegistryPinger::New(const std::string& server, bool plain_http) {
  if (auto ok = oci::ValidateRegistry(server); !ok) return base::Fail(ok.error());
  return std::make_shared<ociRegistryPinger>(server, plain_http);
}

base::Result<void> ociRegistryPinger::Ping(const base::Context& ctx) {
  auto reg = oci::Registry::New(server_, client_);
  if (!reg) return base::Fail(reg.error());
  reg->plain_http = plain_http_;
  return reg->Ping(ctx);
}

// A factory that returns some other pinger type also skips the authenticated-client setup in
// doLogin, because the dynamic_cast there only matches ociRegistryPinger.
registryPingerFactory newRegistryPinger = [](const std::string& server,
                                             bool plain_http) -> base::Result<std::shared_ptr<registryPinger>> {
  auto p = ociRegistryPinger::New(server, plain_http);
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<registryPinger>(*p);
};

base::Result<void> DoLogin(const base::Context& ctx, const std::string& server, const std::string& username,
                           const std::string& password, std::ostream& out, const loginSave& saving) {
  terminalReader reader;
  return doLogin(ctx, server, username, password, std::cin, reader, out, saving);
}

base::Result<void> doLogin(const base::Context& ctx, const std::string& server, std::string username,
                           std::string password, std::istream& username_source, passwordReader& passwords,
                           std::ostream& out, const loginSave& saving) {
  if (username.empty()) {
    out << "Username: " << std::flush;
    std::string line;
    bool complete = false;
    // Reads one character at a time up to the newline, so nothing past it is consumed, and a last
    // line without a newline counts as EOF. For example, "bob" then EOF fails, while "  bob \n"
    // gives "bob".
    for (char c; username_source.get(c);) {
      line += c;
      if (c == '\n') {
        complete = true;
        break;
      }
    }
    if (!complete) return base::Fail(base::Error("failed to read username: EOF"));
    username = std::string(base::TrimSpace(line));
  }
  if (password.empty()) {
    auto pw = passwords.ReadPassword(STDIN_FILENO, [&] { out << "Password: " << std::flush; });
    if (!pw) return base::FailWrap(pw.error(), "failed to read password");
    password = *pw;
    // Ends the prompt's line on `out`, since the password read echoed nothing there.
    out << "\n";
  }
  // Checked after reading and trimming, so a username of only spaces is refused here.
  if (username.empty()) return base::Fail("username is required");
  if (password.empty()) return base::Fail("password is required");

  auto plain_http = config::GetRepoNoTLS(server);
  if (!plain_http) return base::FailWrap(plain_http.error(), "failed to get no-tls flag");
  auto pinger = newRegistryPinger(server, *plain_http);
  if (!pinger) return base::FailWrap(pinger.error(), "invalid server address");
  if (auto* oci_pinger = dynamic_cast<ociRegistryPinger*>(pinger->get())) {
    auto http_client = HTTPClientForRegistry(server);
    if (!http_client) return base::Fail(http_client.error());
    oci::AuthClientOptions options;
    options.http = *http_client;
    // The credential answers only for this server, with the typed username and password.
    options.credential = oci::StaticCredential(server, oci::Credential{username, password, "", ""});
    options.client_id = kClientName;
    oci_pinger->SetClient(std::make_shared<oci::AuthClient>(options));
  }
  // Credentials are stored only after the registry accepted them, so a failed login leaves the
  // config untouched.
  if (auto ok = (*pinger)->Ping(ctx); !ok) return base::FailWrap(ok.error(), "login failed");
  auto save = [&] { return config::SetRepoCredentials(server, username, password); };
  // With a `saving` wrapper, the wrapper decides how the save closure runs and its result is used.
  // Without one, the save runs directly.
  if (auto ok = saving ? saving(save) : save(); !ok) return base::FailWrap(ok.error(), "failed to save credentials");
  out << "Login Succeeded\n";
  return {};
}

base::Result<void> DoLogout(const std::string& server, std::ostream& out) {
  if (!server.empty()) {
    if (auto ok = config::ClearRepoCredentials(server); !ok) {
      return base::FailWrap(ok.error(), "failed to remove credentials for " + server);
    }
    out << "Removed stored credentials for " << server << "\n";
    return {};
  }
  // Reached only when `server` is empty.
  if (auto ok = config::ClearAllRepoCredentials(); !ok) {
    return base::FailWrap(ok.error(), "failed to remove all credentials");
  }
  out << "Removed all stored VUSK credentials.\n";
  return {};
}

base::Result<void> DoList(std::ostream& out) {
  auto servers = config::ListRepoServerAddresses();
  if (!servers) return base::FailWrap(servers.error(), "failed to list repos");
  // A name is whatever was typed at a login, or written into the file.
  for (const auto& s : *servers) out << base::Printable(s) << "\n";
  return {};
}

}  // namespace vusk::operations::repo
