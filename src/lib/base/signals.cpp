/*
 * Turns chosen signals into calls of a callback on a thread of its own. The constructor blocks the
 * signals in the calling thread, which the new thread inherits, and reads them from a signalfd.
 * Stop wakes that thread through a pipe, joins it, drains signals that arrived meanwhile and
 * restores the earlier mask.
 */
#include "lib/base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

SignalSubscription::SignalSubscription(std::initializer_list<int> signals, std::function<void(int)> deliver)
    : deliver_(std::move(deliver)) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  // Blocked before the signalfd is made: an unblocked signal takes its usual action instead of
  // reaching the descriptor.
  pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
  signal_fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
  if (signal_fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    // Without a way to receive them the signals keep their usual effect.
    if (signal_fd_ >= 0) close(signal_fd_);
    signal_fd_ = -1;
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    // Marked stopped so that Stop does nothing; no thread was started.
    stopped_ = true;
    return;
  }
  thread_ = std::thread([this] { Loop(); });
}

void SignalSubscription::Loop() {
  struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal descriptor, so a stop ends the loop even while signals are
    // pending.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      ssize_t n = read(signal_fd_, &info, sizeof info);
      // A short read delivers nothing.
      if (n == static_cast<ssize_t>(sizeof info)) deliver_(static_cast<int>(info.ssi_signo));
    }
  }
}

void SignalSubscription::Stop() {
  if (stopped_) return;
  stopped_ = true;
  char b = 0;
  while (write(stop_pipe_[1], &b, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(signal_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  // Drop what arrived since, unless the caller had it blocked already: once
  // unblocked it would end the process.
  sigset_t pending;
  sigemptyset(&pending);
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&set_, s) == 1 && sigismember(&old_mask_, s) != 1) sigaddset(&pending, s);
  struct timespec zero = {0, 0};
  // With a zero timeout, each pass takes one pending signal, until none is left.
  while (sigtimedwait(&pending, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

std::string SignalName(int sig) {
  // The four ending signals have names; any other reads as, for example, "signal 10".
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace base
