// Error answers of the API server as errors.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace kube {

// A failed answer as an error: the Status object's message, with a kind from
// its reason (NotFound, AlreadyExists, Conflict, Forbidden, Unauthorized,
// Invalid, unavailability) or, without one, from the HTTP status.
base::Error StatusError(int code, std::string_view body);

}  // namespace kube
