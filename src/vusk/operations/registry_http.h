// The HTTP client for one registry server, from its stored TLS settings.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace vusk::operations {

// The shared default client when the server has neither a CA file nor
// skip-verify stored; otherwise a new client that trusts only the CA file's
// certificates and/or skips verification.
base::Result<std::shared_ptr<http::Client>> HTTPClientForRegistry(const std::string& server);

}  // namespace vusk::operations
