// Error answers of the API server as errors.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace kube {

// A failed answer as an error: the Status object's message (a generic one
// for the HTTP status without it), of kind not found, forbidden or
// unauthorized when its reason is NotFound, Forbidden or Unauthorized or,
// failing that, when the HTTP status is 404, 403 or 401; of no kind
// otherwise.
base::Error StatusError(int code, std::string_view body);

}  // namespace kube
