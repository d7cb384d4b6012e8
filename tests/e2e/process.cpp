/*
 * Runs a program in a forked child and captures its output. The child's environment is the
 * caller's own environment with the changes in the options applied. Its standard input is fed from
 * a string, its standard output goes to a pipe or to a pseudo-terminal, and its standard error
 * goes to a pipe. The parent polls both outputs until each is closed or ten seconds pass with no
 * activity, kills a child it gave up on, and reports the exit status.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// Formats the current errno, so each call must come straight after the system calls whose failure
// it reports.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  // Entries of environ with no '=' are dropped; the map keeps one value per name, with later
  // options overriding or erasing it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  // Built before fork, so the child only takes pointers into these strings and builds nothing of
  // its own.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  int out[2], err[2], in[2];
  int tty_slave = -1;
  Check(pipe(err) == 0 && pipe(in) == 0, "pipe");
  if (opts.stdout_tty) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    Check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pty");
    tty_slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    Check(tty_slave >= 0, "pty slave");
    // The parent reads the master side, and the slave side becomes the child's standard output.
    out[0] = master;
    out[1] = tty_slave;
  } else {
    Check(pipe(out) == 0, "pipe");
  }

  pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 the originals must go; a child still holding in[1] would never see end of input
    // on its own standard input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // A failed chdir or execve shows up as status 127 in the result.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends so that reads return 0 (or EIO on a pty) once the child has
  // closed its side.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!opts.stdin_text.empty()) {
    ssize_t n = write(in[1], opts.stdin_text.data(), opts.stdin_text.size());
    (void)n;
  }
  // Closing the write end gives the child end of input.
  close(in[1]);

  ProcessResult r;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    // A 10000 ms timeout returns 0 and leaves open_count above zero, which triggers the kill
    // below.
    if (poll(fds, 2, 10000) <= 0) break;  // a hung child is killed below
    for (int i = 0; i < 2; ++i) {
      // Streams already closed are marked -1 and skipped.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        // A pty reports EIO once the child has closed its side.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  // Kills only after a timeout or poll error. waitpid reaps the child in every case.
  if (open_count > 0) kill(pid, SIGKILL);
  waitpid(pid, &ws, 0);
  // For example, a child killed by SIGKILL (9) yields 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (opts.stdout_tty) {
    // The terminal turns "\n" into "\r\n"; give back what the program wrote.
    std::string plain;
    // Drops a '\r' only when a '\n' follows, so "a\r\nb\r" becomes "a\nb\r".
    for (size_t i = 0; i < r.out.size(); ++i)
      if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) plain += r.out[i];
    r.out = plain;
  }
  return r;
}

}  // namespace e2e
