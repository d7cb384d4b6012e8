/*
 * Runs the plugin on the arguments after the program name; an early exit request still passes
 * through Finish.
 */
#include <string>
#include <vector>

#include "lib/base/exit.h"
#include "vusk/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vusk::Main(vusk::Descriptor(), args);
  } catch (const base::ExitRequest& e) {
    return vusk::Finish(e.code);
  }
}
