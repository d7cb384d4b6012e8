// Runs a program as a user would and captures what it writes and its status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct ProcessResult {
  std::string out, err;
  int status = -1;  // the exit status, or 128+signal
};

// Fields have initialisers so that designated initialisers may leave any out.
struct ProcessOptions {
  // Environment changes over the test's own environment: a value sets the
  // variable, none removes it.
  std::map<std::string, std::optional<std::string>> env{};
  // Standard output on a pseudo-terminal instead of a pipe.
  bool stdout_tty = false;
  std::string stdin_text{};
  std::string cwd{};
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

}  // namespace e2e
