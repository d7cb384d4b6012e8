// The collector manifest template and collection configuration built into the
// plugin; --template and --config replace them.
#pragma once

#include <string_view>

namespace vusk::support {

extern const std::string_view kEmbeddedTemplate;
extern const std::string_view kEmbeddedConfig;

}  // namespace vusk::support
