// The error kind of an unsuccessful HTTP status, shared by every client of a
// REST or registry API so that IsNotFound and its kin read the same
// everywhere. Header-only: the Kubernetes status decoding uses it without
// the HTTP client.
#pragma once

#include "lib/base/error.h"

namespace http {

constexpr base::ErrorKind KindOfStatus(int status) {
  switch (status) {
    case 400:
    case 405:
    case 422: return base::ErrorKind::kInvalidArgument;
    case 401: return base::ErrorKind::kUnauthorized;
    case 403: return base::ErrorKind::kForbidden;
    case 404: return base::ErrorKind::kNotFound;
    case 409: return base::ErrorKind::kConflict;
    // The server is overloaded or down: worth another try later.
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return base::ErrorKind::kUnavailable;
    default: return base::ErrorKind::kUnknown;
  }
}

}  // namespace http
