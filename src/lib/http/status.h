// The error kind of an unsuccessful HTTP status, shared by every client of a
// REST or registry API so that IsNotFound, IsForbidden and the 401 check read
// the same everywhere. Header-only: the Kubernetes status decoding uses it without
// the HTTP client.
#pragma once

#include "lib/base/error.h"

namespace http {

constexpr base::ErrorKind KindOfStatus(int status) {
  switch (status) {
    case 401: return base::ErrorKind::kUnauthorized;
    case 403: return base::ErrorKind::kForbidden;
    case 404: return base::ErrorKind::kNotFound;
    default: return base::ErrorKind::kUnknown;
  }
}

}  // namespace http
