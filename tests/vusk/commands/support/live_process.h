// build/vusk run as a user would, watched while it runs: its output can be
// awaited and signals sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace supporte2e {

class LiveProcess {
 public:
  // `env` changes the test's own environment: a value sets, none removes.
  LiveProcess(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd);
  ~LiveProcess();  // kills it by its PID if it still runs

  // Waits until standard output holds `text`; false on timeout or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit (killing it after `timeout`); the exit status, or 128+signal.
  int Wait(std::chrono::milliseconds timeout);
  std::string Out();
  std::string Err();

 private:
  void Read(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace supporte2e
