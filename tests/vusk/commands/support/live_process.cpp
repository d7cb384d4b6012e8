/*
 * Starts a program on pipes for standard output and standard error, with standard input on
 * /dev/null, and watches it while it runs. The constructor forks and execs, then hands both pipe
 * read ends to a reader thread running Read. That thread appends output into out_ and err_ under
 * mu_ and notifies cv_ on each read. WaitForOutput and Wait block on cv_. Wait reaps the child and
 * joins the thread; the destructor only calls Wait while the child is unreaped.
 */
#include "live_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace supporte2e {

LiveProcess::LiveProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
  std::map<std::string, std::string> vars;
  // Copies the current environment, then applies `env`: a value overrides, nullopt erases, and
  // keys absent from `env` are inherited as they are.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // Child side. Everything up to execve works only on memory prepared before the fork.
  if (pid_ == 0) {
    // The test runner may have these blocked or ignored; the program starts as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 the originals are no longer needed. Any write end left open here would hold off
    // EOF in Read.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    int devnull = open("/dev/null", 0);
    dup2(devnull, 0);
    // 127 stands for "could not start", for a failed chdir as well as a failed execve.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so EOF arrives once the child and anything it spawned close
  // theirs.
  close(out[1]);
  close(err[1]);
  reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
}

void LiveProcess::Read(int out_fd, int err_fd) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        // Zero or a negative count ends that stream for good, and its fd leaves the poll set
        // because poll skips negative fds.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool LiveProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also wakes on closed_. The second find separates "text arrived" from "program
  // ended without it".
  return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || closed_; }) &&
         out_.find(text) != std::string::npos;
}

void LiveProcess::Signal(int sig) {
  // Once reaped, the PID could belong to another process.
  if (!reaped_) kill(pid_, sig);
}

int LiveProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // closed_ becomes true once both pipes reach EOF; if that has not happened within `timeout`,
    // the child is killed.
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) kill(pid_, SIGKILL);
  }
  int ws = 0;
  waitpid(pid_, &ws, 0);
  reaped_ = true;
  reader_.join();
  // For example, exit(1) gives 1 and SIGKILL gives 128+9 = 137.
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return status_;
}

std::string LiveProcess::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string LiveProcess::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

LiveProcess::~LiveProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

}  // namespace supporte2e
