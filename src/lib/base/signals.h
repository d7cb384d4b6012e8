// Interrupt and termination signals taken off the process's default handling
// and delivered to a callback on a thread of their own.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace base {

class SignalSubscription {
 public:
  // Blocks the signals in the calling thread (threads it starts afterwards
  // inherit that) and hands each one that arrives to `deliver`, on the
  // subscription's thread. Construct it before starting other threads.
  SignalSubscription(std::initializer_list<int> signals, std::function<void(int)> deliver);
  ~SignalSubscription() { Stop(); }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Ends the subscription: the signals get their former handling back; any
  // that arrived after the last delivery are dropped.
  void Stop();

 private:
  void Loop();

  sigset_t set_{}, old_mask_{};
  int signal_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::function<void(int)> deliver_;
  std::thread thread_;
  bool stopped_ = false;
};

// A signal's name as users see it: "interrupt", "terminated".
std::string SignalName(int sig);

}  // namespace base
