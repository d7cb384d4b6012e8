#include "lib/base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "lib/base/signals.h"

#include "tests/fixtures/process_checks.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

ProgramRun Shell(const std::string& script) { return ProgramRun{.argv = {"/bin/sh", "-c", script}}; }

TEST(ProcessTest, RunsAProgramWithItsInputAndEnvironment) {
  ProgramRun echo{.argv = {"cat"}, .input = std::string(3 << 20, 'x')};
  echo.max_output = 4 << 20;  // more than a pipe holds, both ways
  auto r = RunProgram(Context::Background(), echo);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output.size(), 3u << 20);

  ProgramRun env = Shell("echo \"$ONLY-$HOME\"; exit 3");
  env.env = std::vector<std::string>{"ONLY=1"};
  r = RunProgram(Context::Background(), env);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "1-\n");

  auto missing = RunProgram(Context::Background(), ProgramRun{.argv = {"no-such-program-of-vusk"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

// A program that never answers is ended by its limit or by the context, and
// so is every child it started; a child left holding the output pipe after the
// program exited does not hold up the result either.
TEST(ProcessTest, NeitherAHangNorAChildOutlivesTheRun) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    bool cancel;  // once the child has started
    const char* error;  // empty: succeeds
  } cases[] = {
      {"sleep 3600 & echo $! >PIDFILE; sleep 3600", 1s, false, "did not finish within 1s"},
      {"sleep 3600 & echo $! >PIDFILE; sleep 3600", 60s, true, "context canceled"},
      {"sleep 3600 & echo $! >PIDFILE", 60s, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string pid_file = ::testing::TempDir() + "/grandchild-" + std::to_string(getpid());
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&, cancel = cancel] {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
          std::ifstream in(pid_file);
          if (std::string line; std::getline(in, line) && !line.empty()) break;
          std::this_thread::sleep_for(5ms);
        }
        cancel();
      });
    std::string script = c.script;
    // Single-quoted: the temporary directory may hold blanks.
    script.replace(script.find("PIDFILE"), 7, "'" + pid_file + "'");
    ProgramRun run = Shell(script);
    run.time_limit = c.limit;
    auto start = std::chrono::steady_clock::now();
    auto r = RunProgram(ctx, run);
    auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(took, 5s);
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(r->Succeeded());
    }
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testprocs::Gone(grandchild));
    std::remove(pid_file.c_str());
  }
}

TEST(ProcessTest, OutputBeyondTheCapFailsTheRun) {
  ProgramRun run = Shell("head -c 1048576 /dev/zero");
  run.max_output = 1 << 20;
  auto exact = RunProgram(Context::Background(), run);
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->output.size(), 1u << 20);

  run.argv[2] = "head -c 1048577 /dev/zero; sleep 3600";
  auto over = RunProgram(Context::Background(), run);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "wrote more than 1048576 bytes of output");
}

// Signals that interrupt the calling thread's waits must not turn a failed
// run into a successful one.
TEST(ProcessTest, InterruptedWaitsAreResumed) {
  ProgramRun run = Shell("sleep 0.2; echo done; exec >&-; sleep 0.3; exit 7");
  run.input = "some input";
  base::Result<ProgramResult> r;
  {
    testprocs::SignalStorm storm;
    r = RunProgram(Context::Background(), run);
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->output, "done\n");
}

// A signal that ends the caller ends its program's whole group first, and
// the caller still ends as the signal has it; a caller that takes the signal
// itself ends the run through its context.
TEST(ProcessTest, ASignalThatEndsTheCallerEndsTheProgramFirst) {
  struct Case {
    int sig;
    bool subscribed;  // blocked and read from a signalfd, cancelling the run
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << (c.subscribed ? ", subscribed" : ""));
    const std::string pid_file = ::testing::TempDir() + "/helper-" + std::to_string(getpid());
    std::remove(pid_file.c_str());
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::optional<SignalSubscription> signals;
      if (c.subscribed) signals.emplace(std::initializer_list<int>{c.sig}, [cancel = cancel](int) { cancel(); });
      auto r = RunProgram(ctx, Shell("sleep 3600 & echo $$ $! >'" + pid_file + ".new'; mv '" + pid_file + ".new' '" +
                                     pid_file + "'; wait"));
      _exit(!r && ctx.Err() ? 128 + c.sig : 1);
    }
    pid_t helper = 0, grandchild = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && !grandchild;) {
      std::ifstream in(pid_file);
      in >> helper >> grandchild;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(grandchild, 0);
    kill(caller, c.sig);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    if (c.subscribed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.sig) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    }
    EXPECT_TRUE(testprocs::Gone(helper));
    EXPECT_TRUE(testprocs::Gone(grandchild));
    kill(-helper, SIGKILL);
    std::remove(pid_file.c_str());
  }
}

}  // namespace
}  // namespace base
