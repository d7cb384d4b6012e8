// Ends the process with a status from deep inside a command: thrown, caught in
// main, so that destructors still run (temporary files, threads).
#pragma once

namespace base {

struct ExitRequest {
  int code = 0;
};

}  // namespace base
