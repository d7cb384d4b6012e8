// The optional HTTP trace of the model store: with VUSK_HTTP_TRACE=1 every
// connection event of every request made with the context is written to
// standard error, one line each.
#pragma once

#include "lib/base/context.h"

namespace vusk::operations {

// The context itself, or one carrying the trace hooks when VUSK_HTTP_TRACE
// is exactly "1".
base::Context WithHTTPTracing(const base::Context& ctx);

// Writes "<UTC time> VUSK_HTTP_TRACE <text>\n" to standard error in one write.
void traceLinef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vusk::operations
