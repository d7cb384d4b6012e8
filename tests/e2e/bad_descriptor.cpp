// The plugin's entry run with a descriptor that fails validation.
#include <string>
#include <vector>

#include "lib/base/exit.h"
#include "vusk/entry.h"

int main(int argc, char** argv) {
  runtime::plugin::PluginDescriptor d = vusk::Descriptor();
  d.Version = "1.2.3";
  d.Group = "";
  try {
    return vusk::Main(d, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const base::ExitRequest& e) {
    return e.code;
  }
}
