#include "lib/term/password.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "lib/base/file.h"

namespace term {

namespace {

// A signal that ends or suspends the process while echo is off would leave
// the terminal without echo for the shell or program that runs next. While a
// prompt is open these handlers put the terminal back first, then let the
// signal do what it would have done.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// What the handlers read; written only while no handler of ours is installed.
int g_fd = -1;
termios g_saved{};
termios g_quiet{};
struct sigaction g_previous[NSIG];
volatile sig_atomic_t g_installed[NSIG];
// Written to when a signal goes on to a handler of the program's own, which
// ends the prompt (on whichever thread the handler ran).
int g_wake = -1;
// Set while the prompt holds echo off: a suspend continued after the prompt
// has put the terminal back must not turn echo off again.
volatile sig_atomic_t g_quiet_on = 0;

void SetAttr(int fd, const termios& t) {
  while (tcsetattr(fd, TCSANOW, &t) != 0 && errno == EINTR) {
  }
}

void OnSignal(int sig);

void Install(int sig) {
  struct sigaction ours {};
  ours.sa_handler = OnSignal;
  sigemptyset(&ours.sa_mask);
  for (int s : kSignals) sigaddset(&ours.sa_mask, s);
  sigaction(sig, &ours, nullptr);
}

void OnSignal(int sig) {
  int saved_errno = errno;
  SetAttr(g_fd, g_saved);
  if (sig == SIGTSTP) {
    // Stop as the default action would, then take the prompt up again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    raise(SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // stops here until continued
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Install(SIGTSTP);
    if (g_quiet_on) SetAttr(g_fd, g_quiet);
  } else {
    // The signal goes to its former handling once this handler returns: the
    // default action ends the process (an interrupt with status 130), a
    // handler of the program's runs and the prompt fails.
    sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig] = false;
    if (g_wake >= 0) (void)!write(g_wake, "", 1);
    raise(sig);
  }
  errno = saved_errno;
}

// The terminal's mode without echo, reading whole lines, signals on.
termios QuietMode(const termios& old) {
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  return quiet;
}

// Our handlers of the signals while a prompt is open, the former ones put
// back by Remove (or when this goes).
class PromptSignals {
 public:
  PromptSignals(int fd, const termios& saved, const termios& quiet) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_.reset(wake[0]);
      wake_w_.reset(wake[1]);
    }
    g_fd = fd;
    g_saved = saved;
    g_quiet = quiet;
    g_wake = wake_w_.get();
    sigemptyset(&block_);
    for (int s : kSignals) sigaddset(&block_, s);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &block_, &before);
    for (int s : kSignals) {
      g_installed[s] = false;
      if (sigaction(s, nullptr, &g_previous[s]) != 0) continue;
      // A signal the process ignores (a job started in the background, nohup)
      // stays ignored, and a suspend that the program handles itself is its own.
      bool plain = !(g_previous[s].sa_flags & SA_SIGINFO);
      if (plain && g_previous[s].sa_handler == SIG_IGN) continue;
      if (s == SIGTSTP && !(plain && g_previous[s].sa_handler == SIG_DFL)) continue;
      Install(s);
      g_installed[s] = true;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~PromptSignals() { Remove(); }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

  // Readable once a signal has gone on to a handler of the program's own;
  // -1 when no pipe could be made.
  int WakeFd() const { return wake_r_.get(); }

  void Remove() {
    if (removed_) return;
    removed_ = true;
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &block_, &before);
    for (int s : kSignals)
      if (g_installed[s]) sigaction(s, &g_previous[s], nullptr);
    g_wake = -1;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    wake_r_.reset();
    wake_w_.reset();
  }

 private:
  base::UniqueFd wake_r_, wake_w_;
  sigset_t block_;
  bool removed_ = false;
};

// The line typed at the terminal, without its end, or the end of the prompt
// when `wake` becomes readable.
base::Result<std::string> ReadLine(int fd, int wake) {
  std::string line;
  for (;;) {
    // In canonical mode the terminal is readable once a whole line (or the
    // end of input) is there, so the read below does not block.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("", errno));
    }
    if (fds[1].revents != 0) return base::Fail("interrupted");
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("", errno));
    }
    if (n == 0) {
      if (line.empty()) return base::Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == '\b' || c == 0x7f) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
}

}  // namespace

base::Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt) {
  static std::mutex one_prompt;
  std::lock_guard lock(one_prompt);
  auto show_prompt = [&] {
    if (prompt) prompt();
  };
  termios old{};
  if (tcgetattr(fd, &old) != 0) {
    int err = errno;
    show_prompt();
    return base::Fail(base::ErrnoError("", err));
  }
  const termios quiet = QuietMode(old);
  // Handlers go in before echo goes off, and come out after it is back.
  PromptSignals signals(fd, old, quiet);
  g_quiet_on = 1;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    int err = errno;
    g_quiet_on = 0;
    signals.Remove();
    show_prompt();
    return base::Fail(base::ErrnoError("", err));
  }
  show_prompt();
  auto line = ReadLine(fd, signals.WakeFd());
  g_quiet_on = 0;
  SetAttr(fd, old);
  signals.Remove();
  return line;
}

}  // namespace term
