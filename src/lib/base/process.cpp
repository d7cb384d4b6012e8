#include "lib/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "lib/base/duration.h"
#include "lib/base/file.h"

extern char** environ;

namespace base {
namespace {

Result<void> Pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return {};
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes without ever taking SIGPIPE: a program that exits without reading its
// input must not end the caller.
ssize_t WriteNoSignal(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t wrote = write(fd, data, n);
  int err = errno;
  if (wrote < 0 && err == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return wrote;
}

// The process groups of the programs running now, for a signal that ends
// the process to end them first. Read by a signal handler: nothing here but
// lock-free atomics and calls that are async-signal-safe.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kMaxWatched = 64;
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<pid_t> g_groups[kMaxWatched];
// Starts under way: the handler waits for them to be watched. A start that
// begins once the handler has set g_ending starts nothing.
std::atomic<int> g_starting{0};
std::atomic<bool> g_ending{false};
// The handling each signal had before ours, which ours passes it on to.
struct sigaction g_before[NSIG];
std::mutex g_install_mu;
bool g_installed = false;

void EndGroupsThenPassOn(int sig, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  g_ending.store(true);
  // Another thread is between starting a program and watching it: a moment.
  for (int i = 0; i < 2000 && g_starting.load() > 0; ++i) {
    timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
  for (auto& g : g_groups) {
    if (pid_t p = g.load(); p > 0) kill(-p, SIGKILL);
  }
  const struct sigaction& before = g_before[sig];
  if (before.sa_flags & SA_SIGINFO) {
    before.sa_sigaction(sig, info, uc);
    g_ending.store(false);
  } else if (before.sa_handler == SIG_DFL) {
    // Blocked while this runs: the default action comes once it returns, and
    // the process ends with the status the signal gives.
    sigaction(sig, &before, nullptr);
    raise(sig);
  } else if (before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
    g_ending.store(false);
  }
  errno = saved_errno;
}

// Once per process, before the first program starts. A signal the process
// ignores stays ignored.
void WatchEndingSignals() {
  std::lock_guard<std::mutex> lock(g_install_mu);
  if (g_installed) return;
  g_installed = true;
  struct sigaction ours {};
  ours.sa_sigaction = EndGroupsThenPassOn;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  for (int s : kEndingSignals) sigaddset(&ours.sa_mask, s);
  for (int s : kEndingSignals) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) != 0) continue;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    g_before[s] = now;
    sigaction(s, &ours, nullptr);
  }
}

// A start of a program that the ending signals cannot come between: they
// wait in this thread until its group is watched.
class WatchedStart {
 public:
  WatchedStart() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : kEndingSignals) sigaddset(&ending, s);
    pthread_sigmask(SIG_BLOCK, &ending, &old_mask_);
    g_starting.fetch_add(1);
  }
  ~WatchedStart() {
    g_starting.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  // False once a signal is ending the process: nothing is to start.
  bool Allowed() const { return !g_ending.load(); }
  // Watches the group of `pid`; where every place is taken it is still
  // ended on every other way out.
  static int Watch(pid_t pid) {
    for (size_t i = 0; i < kMaxWatched; ++i) {
      pid_t none = 0;
      if (g_groups[i].compare_exchange_strong(none, pid)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  sigset_t old_mask_{};
};

// Starts the program with `in` as its standard input (/dev/null when there is
// none) and `out` as its standard output.
Result<pid_t> Spawn(const ProgramRun& run, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (!run.inherit_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing blocked and every signal at its default, whatever the caller
  // blocks or ignores (collect-bundle blocks SIGINT and SIGTERM everywhere);
  // a group of its own, so that killing it reaches the program's children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = run.argv;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = run.env.value_or(std::vector<std::string>{});
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), run.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(ErrnoError("", rc));
  return pid;
}

// The started process: its group is killed and the process reaped when this
// goes, whatever happened before.
class Child {
 public:
  Child(pid_t pid, int slot)
      : pid_(pid), slot_(slot), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) Reap();
  }
  int PollFd() const { return pidfd_.get(); }
  // Whether it has exited (leaving it unreaped, so that its process group
  // cannot be taken by another process yet).
  bool Exited() {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Kills whatever is left of its group and collects its status.
  int Reap() {
    kill(-pid_, SIGKILL);
    // Unwatched before it is reaped: after that its group's number may name
    // another process's group.
    if (slot_ >= 0) g_groups[slot_].store(0);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  int slot_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// What passes between us and the running program: its input written as the
// pipe takes it, its output read as it comes, until the program exits, the
// context ends, the time limit passes or the output passes its cap.
class Exchange {
 public:
  Exchange(const ProgramRun& run, UniqueFd out, UniqueFd in, int wake)
      : run_(run), out_(std::move(out)), in_(std::move(in)), wake_(wake),
        deadline_(std::chrono::steady_clock::now() + run.time_limit) {
    SetNonBlocking(out_.get());
    if (in_) SetNonBlocking(in_.get());
  }

  // The program's output once it has exited; otherwise why the run failed.
  Result<std::string> Run(const Context& ctx, Child& child) {
    while (!failure_) {
      if (auto e = ctx.Err()) return Fail(*e);
      if (child.Exited()) {
        // A child of the program may still hold the pipe open: take what the
        // program wrote and stop there.
        if (!out_done_) ReadSome();
        break;
      }
      auto wait_ms = PollTimeout(child);
      if (!wait_ms) return Fail(wait_ms.error());
      pollfd fds[4];
      nfds_t n = 0;
      fds[n++] = {wake_, POLLIN, 0};
      if (child.PollFd() >= 0) fds[n++] = {child.PollFd(), POLLIN, 0};
      const nfds_t out_at = n;
      if (!out_done_) fds[n++] = {out_.get(), POLLIN, 0};
      const nfds_t in_at = n;
      if (in_) fds[n++] = {in_.get(), POLLOUT, 0};
      if (poll(fds, n, *wait_ms) < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("poll", errno));
      }
      if (!out_done_ && fds[out_at].revents != 0 && !ReadSome()) out_done_ = true;
      if (in_ && fds[in_at].revents != 0) WriteSome();
    }
    if (failure_) return Fail(*failure_);
    return std::move(output_);
  }

 private:
  // Reads what is there now; false at the end of the output.
  bool ReadSome() {
    char buf[16384];
    for (;;) {
      ssize_t n = read(out_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      if (output_.size() + static_cast<size_t>(n) > run_.max_output) {
        failure_ = Error("wrote more than " + std::to_string(run_.max_output) + " bytes of output");
        return false;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // Writes what the pipe takes now, and closes it once all is written.
  void WriteSome() {
    const std::string& input = run_.input;
    ssize_t w = WriteNoSignal(in_.get(), input.data() + sent_, input.size() - sent_);
    if (w > 0) sent_ += static_cast<size_t>(w);
    // Input the program does not read is no failure of ours.
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent_ == input.size()) in_.reset();
  }

  // How long the next poll may wait (-1: until something happens), or the
  // failure once the time limit has passed.
  Result<int> PollTimeout(const Child& child) const {
    int wait_ms = -1;
    if (run_.time_limit > std::chrono::nanoseconds::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail("did not finish within " + FormatDuration(run_.time_limit), ErrorKind::kDeadlineExceeded);
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    // Without a process descriptor the exit is looked for a few times a second.
    if (child.PollFd() < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    return wait_ms;
  }

  const ProgramRun& run_;
  UniqueFd out_, in_;
  int wake_;
  const std::chrono::steady_clock::time_point deadline_;
  std::string output_;
  size_t sent_ = 0;
  bool out_done_ = false;
  std::optional<Error> failure_;
};

ProgramResult ResultOf(int status, std::string output) {
  ProgramResult result;
  result.output = std::move(output);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

Result<ProgramResult> RunProgram(const Context& ctx, const ProgramRun& run) {
  if (run.argv.empty() || run.argv[0].empty()) return Fail("no program to run");
  if (auto c = ctx.Check(); !c) return Fail(c.error());

  UniqueFd out_r, out_w, in_r, in_w, wake_r, wake_w;
  if (auto p = Pipe(out_r, out_w); !p) return Fail(p.error());
  if (!run.input.empty()) {
    if (auto p = Pipe(in_r, in_w); !p) return Fail(p.error());
  }
  if (auto p = Pipe(wake_r, wake_w); !p) return Fail(p.error());

  WatchEndingSignals();
  Result<pid_t> pid = Fail("interrupted by signal");
  int slot = -1;
  {
    WatchedStart start;
    if (start.Allowed()) {
      pid = Spawn(run, in_r.get(), out_w.get());
      if (pid) slot = WatchedStart::Watch(*pid);
    }
  }
  out_w.reset();
  in_r.reset();
  if (!pid) return Fail(pid.error());
  Child child(*pid, slot);
  // A signal that came while it started is ending the process.
  if (g_ending.load()) kill(-*pid, SIGKILL);

  Exchange exchange(run, std::move(out_r), std::move(in_w), wake_r.get());
  Result<std::string> output;
  {
    auto wake = ctx.OnDone([fd = wake_w.get()] {
      char b = 0;
      (void)!write(fd, &b, 1);
    });
    output = exchange.Run(ctx, child);
  }
  int status = child.Reap();
  if (!output) return Fail(output.error());
  return ResultOf(status, std::move(*output));
}

}  // namespace base
