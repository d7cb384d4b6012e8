// Values fixed when the executable is built.
#pragma once

#include <string_view>

namespace runtime::plugin::buildinfo {

// The plugin's version ("v1.2.3") and the first nine hex digits of the
// source revision it was built from.
extern const std::string_view Version;
extern const std::string_view SHA;
// The version of the plugin runtime itself; empty when the build records none.
extern const std::string_view PluginRuntimeVersion;
// The processor architecture the executable is built for ("amd64", "arm64").
extern const std::string_view Arch;

}  // namespace runtime::plugin::buildinfo
