// The password prompt on a real pseudo-terminal, in a child process that owns
// it as its controlling terminal, so that keys typed on the other side reach
// it through the kernel's line discipline as a user's would.
#include "lib/term/password.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace term {
namespace {

using namespace std::chrono_literals;

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  void Type(const std::string& keys) const { ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Whatever the terminal has written back so far.
  std::string Echoed() const {
    std::string out;
    char buf[256];
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

termios Attr(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

bool Same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Reads the pipe into `buffer` until it holds `want`, or to its end when
// `want` is empty; false when that does not come within 20 s.
bool ReadUntil(int fd, std::string& buffer, const std::string& want = "") {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (want.empty() || buffer.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return want.empty();
    buffer.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Kills a child that a failed assertion left running, by its PID.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Its wait status; it is killed when it has not ended within 20 s.
  int Wait() {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         usleep(1000)) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
    }
    return -1;
  }
};

void Report(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

// In the child: reads a password on `tty`, writing "prompt;" when the prompt
// shows and then "ok:TEXT;" or "error:MESSAGE;" to `report`.
volatile sig_atomic_t g_handled = 0;

void PromptAndReport(int tty, int report) {
  auto pw = ReadPassword(tty, [&] { Report(report, "prompt;"); });
  Report(report, pw ? "ok:" + *pw + ";" : "error:" + pw.error().Message() + ";");
  if (g_handled) Report(report, "handled;");
}

// The child takes the terminal as its controlling terminal, in a session of
// its own: the terminal's interrupt keys signal it.
pid_t StartSession(const Pty& pty, int report, void (*setup)() = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(120);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (setup) setup();
    PromptAndReport(pty.slave, report);
    _exit(0);
  }
  return pid;
}

TEST(PasswordTest, TheTerminalIsLeftAsFoundHoweverThePromptEnds) {
  struct Case {
    const char* what;
    std::string keys;  // typed once the prompt shows
    int kill_with;     // then sent, when not 0
    void (*setup)();   // in the child, before the prompt
    int killed_by;     // 0: the child exits normally
    std::string report;
  } cases[] = {
      {"a line", "secret\n", 0, nullptr, 0, "prompt;ok:secret;"},
      {"Ctrl-C", "par\x03", 0, nullptr, SIGINT, "prompt;"},
      {"Ctrl-\\", "par\x1c", 0, nullptr, SIGQUIT, "prompt;"},
      // Sent at once: keys typed first might reach the line discipline only
      // after the process has gone.
      {"termination", "", SIGTERM, nullptr, SIGTERM, "prompt;"},
      {"hang-up", "", SIGHUP, nullptr, SIGHUP, "prompt;"},
      {"end of input", "\x04", 0, nullptr, 0, "prompt;error:EOF;"},
      {"an interrupt the program handles", "par\x03", 0,
       [] {
         struct sigaction sa {};
         sa.sa_handler = [](int) { g_handled = 1; };
         sigaction(SIGINT, &sa, nullptr);
       },
       0, "prompt;error:interrupted;handled;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    const termios before = Attr(pty.slave);
    ASSERT_TRUE(before.c_lflag & ECHO);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    Reaper child{StartSession(pty, report[1], c.setup)};
    close(report[1]);
    std::string got;
    ASSERT_TRUE(ReadUntil(report[0], got, "prompt;")) << got;
    EXPECT_FALSE(Attr(pty.slave).c_lflag & ECHO) << "echo is off at the prompt";
    pty.Type(c.keys);
    if (c.kill_with) kill(child.pid, c.kill_with);
    // The pipe ends with the child; a prompt that went on would hold it open.
    EXPECT_TRUE(ReadUntil(report[0], got)) << got;
    close(report[0]);
    int status = child.Wait();
    if (c.killed_by) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.killed_by);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(got, c.report);
    EXPECT_TRUE(Same(Attr(pty.slave), before)) << "terminal flags changed";
    EXPECT_EQ(pty.Echoed().find("par"), std::string::npos) << "typed text was echoed";
  }
}

TEST(PasswordTest, ASuspendedPromptGivesTheTerminalBackUntilContinued) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const termios before = Attr(pty.slave);
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  // As under a shell with job control: the session leader runs the prompt as
  // a foreground job of its own, reports when it stops and continues it when
  // told to.
  Reaper leader{fork()};
  if (leader.pid == 0) {
    setsid();
    if (ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(120);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(pty.slave, getpgrp());
      signal(SIGTTOU, SIG_DFL);
      PromptAndReport(pty.slave, report[1]);
      _exit(0);
    }
    setpgid(job, job);
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    if (!WIFSTOPPED(status)) _exit(121);
    Report(report[1], "stopped;");
    char c;
    if (read(go[0], &c, 1) != 1) _exit(122);
    kill(job, SIGCONT);
    waitpid(job, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 123);
  }
  close(report[1]);
  close(go[0]);
  std::string got;
  ASSERT_TRUE(ReadUntil(report[0], got, "prompt;")) << got;
  pty.Type("par\x1a");
  ASSERT_TRUE(ReadUntil(report[0], got, "stopped;")) << got;
  EXPECT_TRUE(Same(Attr(pty.slave), before)) << "flags while stopped";

  ASSERT_EQ(write(go[1], "c", 1), 1);
  // Echo goes off again once the job runs; the test types only then.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((Attr(pty.slave).c_lflag & ECHO) && std::chrono::steady_clock::now() < deadline) usleep(1000);
  ASSERT_FALSE(Attr(pty.slave).c_lflag & ECHO) << "echo is off again";
  pty.Type("secret\n");
  EXPECT_TRUE(ReadUntil(report[0], got)) << got;
  close(report[0]);
  int status = leader.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(go[1]);
  EXPECT_EQ(got, "prompt;stopped;ok:secret;");
  EXPECT_TRUE(Same(Attr(pty.slave), before));
  EXPECT_EQ(pty.Echoed().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace term
