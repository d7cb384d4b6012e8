// Running a helper program (a credential plugin, a credential helper) and
// reading what it prints, without letting it outlive or outwait its caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace base {

struct ProgramRun {
  // argv[0] is looked up on PATH unless it holds a "/"; no shell is involved.
  std::vector<std::string> argv{};
  // "NAME=VALUE" entries; none: the caller's environment.
  std::optional<std::vector<std::string>> env{};
  // Written to standard input, which is then closed (empty: /dev/null).
  std::string input{};
  // Standard error: the caller's, or discarded.
  bool inherit_stderr = false;
  // The run is ended after this long (zero: no limit of its own), besides
  // the context's end.
  std::chrono::nanoseconds time_limit = std::chrono::seconds(60);
  // More standard output than this ends the run as a failure.
  size_t max_output = 1 << 20;
};

struct ProgramResult {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  std::string output;  // standard output
  bool Succeeded() const { return exit_code == 0; }
};

// Starts the program in a process group of its own, with no signal blocked
// or ignored, and reads its output until it exits. The context's end, the
// time limit and output beyond the cap kill the whole group and fail the run:
// with the context's error, an error of kind kDeadlineExceeded ("did not
// finish within 1m0s") or "wrote more than N bytes of output". On every way
// out what is left of the group is killed, so that no child of the program
// stays behind holding its pipes. A program that cannot
// be started gives the system's error (kNotExist when it is not found).
//
// Nor does the group outlive a signal that ends the process: from the first
// run on, SIGINT, SIGTERM, SIGHUP and SIGQUIT (those the process does not
// ignore) first kill the group of every program running, then go on to the
// handling they had before, so that the process ends with the signal's
// usual status. Where a thread takes these signals in its own way (blocked,
// read from a signalfd), it ends the runs by ending their context.
Result<ProgramResult> RunProgram(const Context& ctx, const ProgramRun& run);

}  // namespace base
