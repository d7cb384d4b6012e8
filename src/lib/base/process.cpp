#include "lib/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/duration.h"

extern char** environ;

namespace base {
namespace {

// Closes what it holds on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

Result<void> Pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  read_end.fd = p[0];
  write_end.fd = p[1];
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

// The started process: its group is killed and the process reaped when this
// goes, whatever happened before.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) { pidfd_.fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
  ~Child() {
    if (!reaped_) Reap();
  }
  int PollFd() const { return pidfd_.fd; }
  // Whether it has exited (leaving it unreaped, so that its process group
  // cannot be taken by another process yet).
  bool Exited() {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Kills whatever is left of its group and collects its status.
  int Reap() {
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

}  // namespace

Result<ProgramResult> RunProgram(const Context& ctx, const ProgramRun& run) {
  if (run.argv.empty() || run.argv[0].empty()) return Fail("no program to run", ErrorKind::kInvalidArgument);
  if (auto c = ctx.Check(); !c) return Fail(c.error());

  Fd out_r, out_w, in_r, in_w, wake_r, wake_w;
  if (auto p = Pipe(out_r, out_w); !p) return Fail(p.error());
  if (!run.input.empty()) {
    if (auto p = Pipe(in_r, in_w); !p) return Fail(p.error());
  }
  if (auto p = Pipe(wake_r, wake_w); !p) return Fail(p.error());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_r.fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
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
  out_w.Close();
  in_r.Close();
  if (rc != 0) return Fail(ErrnoError("", rc));
  Child child(pid);

  auto wake = ctx.OnDone([fd = wake_w.fd] {
    char b = 0;
    (void)!write(fd, &b, 1);
  });
  SetNonBlocking(out_r.fd);
  if (in_w.fd >= 0) SetNonBlocking(in_w.fd);

  ProgramResult result;
  size_t sent = 0;
  bool out_done = false;
  std::optional<Error> failure;
  const bool bounded = run.time_limit > std::chrono::nanoseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  // Reads what is there now; false at the end of the output.
  auto read_some = [&]() -> bool {
    char buf[16384];
    for (;;) {
      ssize_t n = read(out_r.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      if (result.output.size() + static_cast<size_t>(n) > run.max_output) {
        failure = Error("wrote more than " + std::to_string(run.max_output) + " bytes of output", ErrorKind::kIO);
        return false;
      }
      result.output.append(buf, static_cast<size_t>(n));
    }
  };

  while (!failure) {
    if (auto e = ctx.Err()) {
      failure = *e;
      break;
    }
    if (child.Exited()) {
      // A child of the program may still hold the pipe open: take what the
      // program wrote and stop there.
      if (!out_done) read_some();
      break;
    }
    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        failure = Error("did not finish within " + FormatDuration(run.time_limit), ErrorKind::kDeadlineExceeded);
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    // Without a process descriptor the exit is looked for a few times a second.
    if (child.PollFd() < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake_r.fd, POLLIN, 0};
    if (child.PollFd() >= 0) fds[n++] = {child.PollFd(), POLLIN, 0};
    const nfds_t out_at = n;
    if (!out_done) fds[n++] = {out_r.fd, POLLIN, 0};
    const nfds_t in_at = n;
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoError("poll", errno);
      break;
    }
    if (!out_done && fds[out_at].revents != 0 && !read_some()) out_done = true;
    if (in_w.fd >= 0 && fds[in_at].revents != 0) {
      ssize_t w = WriteNoSignal(in_w.fd, run.input.data() + sent, run.input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // Input the program does not read is no failure of ours.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == run.input.size()) in_w.Close();
    }
  }
  wake.Release();
  int status = child.Reap();
  if (failure) return Fail(*failure);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace base
