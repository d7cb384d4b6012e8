// Well-formedness of a JSON text, with the error texts that users see about
// their config.json ("unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value").
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace vusk::operations::models {

base::Result<void> checkValidJSON(std::string_view text);

}  // namespace vusk::operations::models
