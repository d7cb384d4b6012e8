// With no argument it only starts and ends; with "fatal" it reports a failed
// check through the package Fatal, as the process entry does.
#include <cstring>

#include "lib/base/error.h"
#include "lib/base/exit.h"
#include "runtime/log/log.h"

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "fatal") == 0) {
      runtime::log::Fatal(base::Error("invalid PluginDescriptor specified: name is empty"), "");
    }
  } catch (const base::ExitRequest& exit) {
    return exit.code;
  }
  return 0;
}
