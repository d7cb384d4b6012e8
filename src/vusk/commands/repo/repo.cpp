#include "vusk/commands/repo/repo.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/base/signals.h"
#include "vusk/config/config.h"
#include "vusk/operations/repo/repo.h"

namespace vusk::commands::repo {
namespace {

// Ends the process with `sig` as its disposition has it: while a password
// prompt is open that is the prompt's handler, which puts the terminal back
// first; otherwise the default action.
[[noreturn]] void EndWithSignal(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

bool Ignored(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

// A login ended by a signal (an interrupt, a termination, the terminal or
// session closing, a quit) is a failed login: until the login has finished,
// such a signal removes the server's entry (the TLS settings it stored first
// included) before it ends the process. Entries of other servers stay as
// they are. A signal the process ignores stays ignored.
//
// The guard and the saves of the login never cross: a signal that comes
// while something is being saved waits for that save, and once the removal
// has begun no save starts. The credentials once saved, the login has
// finished: a signal then ends the process and removes nothing.
class RemoveEntryOnSignal {
 public:
  explicit RemoveEntryOnSignal(const std::string& server)
      : state_(std::make_shared<State>()),
        signals_({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, [state = state_, server](int sig) {
          std::unique_lock<std::mutex> lock(state->mu);
          if (Ignored(sig) || state->stage == Stage::kRemoving) return;
          state->cv.wait(lock, [&] { return state->stage != Stage::kSaving; });
          if (state->stage == Stage::kArmed) {
            state->stage = Stage::kRemoving;
            (void)config::ClearRepoCredentials(server);  // the process ends either way
          }
          EndWithSignal(sig);
        }) {}
  ~RemoveEntryOnSignal() { Finish(); }

  // Runs `save` so that no signal comes between; `last`: once it succeeds,
  // the login has finished.
  base::Result<void> Save(const std::function<base::Result<void>()>& save, bool last) {
    {
      std::unique_lock<std::mutex> lock(state_->mu);
      // Removing: the process is ending, and must not store anything first.
      state_->cv.wait(lock, [&] { return state_->stage != Stage::kRemoving; });
      if (state_->stage == Stage::kArmed) state_->stage = Stage::kSaving;
    }
    auto saved = save();
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stage == Stage::kSaving) state_->stage = saved && last ? Stage::kFinished : Stage::kArmed;
    state_->cv.notify_all();
    return saved;
  }

  // From here on a signal changes nothing.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->stage != Stage::kRemoving) state_->stage = Stage::kFinished;
      state_->cv.notify_all();
    }
    signals_.Stop();
  }

 private:
  enum class Stage { kArmed, kSaving, kRemoving, kFinished };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Stage stage = Stage::kArmed;
  };
  std::shared_ptr<State> state_;
  base::SignalSubscription signals_;
};

}  // namespace

base::Result<void> doLogin(const base::Context& ctx, const FlagsForLogin& flags, const std::string& server,
                           std::ostream& out) {
  RemoveEntryOnSignal on_signal(server);
  if (flags.NoTLS) {
    if (auto ok = on_signal.Save([&] { return config::SetRepoNoTLS(server, true); }, false); !ok) {
      return base::FailWrap(ok.error(), "failed to set no-tls");
    }
  }
  if (!flags.CACertPath.empty()) {
    if (auto ok = on_signal.Save([&] { return config::SetRepoCACert(server, flags.CACertPath); }, false); !ok) {
      return base::FailWrap(ok.error(), "failed to set ca-cert-path");
    }
  }
  if (flags.Insecure) {
    if (auto ok = on_signal.Save([&] { return config::SetRepoInsecure(server, true); }, false); !ok) {
      return base::FailWrap(ok.error(), "failed to set insecure");
    }
  }
  auto login = operations::repo::DoLogin(ctx, server, flags.Username, flags.Password, out,
                                         [&](const std::function<base::Result<void>()>& save) {
                                           return on_signal.Save(save, true);
                                         });
  if (login) return {};
  // A failed login leaves nothing behind for the server.
  if (auto cleared = config::ClearRepoCredentials(server); !cleared) {
    return base::Fail(base::Error::Wrapped(
        login.error().Message() + "\nclearing stored credentials: " + cleared.error().Message(), login.error()));
  }
  return base::Fail(login.error());
}

std::shared_ptr<cli::Command> NewLoginCmd() {
  auto flags = std::make_shared<FlagsForLogin>();
  auto cmd = cli::Command::New("login [server]", "Log in to a model store registry and save credentials");
  cmd->long_help = "Log in to a model store registry (e.g., Harbor) and save credentials to the QEL config.";
  cmd->args = cli::ExactArgs(1);
  auto& f = cmd->Flags();
  f.String("username", "u", "", "Username", &flags->Username);
  f.String("password", "p", "", "Password", &flags->Password);
  f.Bool("no-tls", "", false, "Use HTTP instead of HTTPS for this registry", &flags->NoTLS);
  f.String("ca-cert-path", "", "", "Path to the CA certificate file", &flags->CACertPath);
  f.Bool("insecure", "", false, "Disable TLS certificate verification for this registry (non-production use only)",
         &flags->Insecure);
  cmd->MarkFlagsMutuallyExclusive({"no-tls", "ca-cert-path", "insecure"});
  cmd->run = [flags](cli::Command& c, const cli::Args& args) -> base::Result<void> {
    return doLogin(c.Context(), *flags, args[0], c.OutOrStdout());
  };
  return cmd;
}

std::shared_ptr<cli::Command> NewLogoutCmd() {
  auto cmd = cli::Command::New("logout [server]", "Log out from a model store registry");
  cmd->long_help =
      "Remove stored model store registry credentials from the QEL config. If no server is specified, all "
      "credentials will be removed.";
  cmd->args = cli::MaximumNArgs(1);
  cmd->run = [](cli::Command& c, const cli::Args& args) -> base::Result<void> {
    return operations::repo::DoLogout(args.empty() ? "" : args[0], c.OutOrStdout());
  };
  return cmd;
}

std::shared_ptr<cli::Command> NewListCmd() {
  auto cmd = cli::Command::New("list", "List all model store registries with stored credentials");
  cmd->long_help = "List all model store registry server addresses that have credentials saved in the QEL config.";
  cmd->args = cli::NoArgs();
  cmd->run = [](cli::Command& c, const cli::Args&) -> base::Result<void> {
    return operations::repo::DoList(c.OutOrStdout());
  };
  return cmd;
}

std::shared_ptr<cli::Command> Commands() {
  auto group = cli::Command::New("repo", "Manage model store registry credentials");
  group->AddCommand(NewLoginCmd());
  group->AddCommand(NewLogoutCmd());
  group->AddCommand(NewListCmd());
  return group;
}

}  // namespace vusk::commands::repo
