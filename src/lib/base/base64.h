// Standard base64 with padding, as OCI descriptors, Docker-style credential
// files and kubeconfig data fields write it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);
// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
