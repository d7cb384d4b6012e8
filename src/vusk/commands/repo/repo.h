// The `repo` group under `models`: login, logout, list.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace vusk::commands::repo {

struct FlagsForLogin {
  std::string Username;
  std::string Password;
  bool NoTLS = false;
  std::string CACertPath;
  bool Insecure = false;
};

std::shared_ptr<cli::Command> Commands();
std::shared_ptr<cli::Command> NewLoginCmd();
std::shared_ptr<cli::Command> NewLogoutCmd();
std::shared_ptr<cli::Command> NewListCmd();

// The run action of `login`: stores the given TLS settings, logs in, and on
// failure removes the server's whole entry; a signal that ends the process
// before the login has finished removes it too.
base::Result<void> doLogin(const base::Context& ctx, const FlagsForLogin& flags, const std::string& server,
                           std::ostream& out);

}  // namespace vusk::commands::repo
