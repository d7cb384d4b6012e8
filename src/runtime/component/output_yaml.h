// A small YAML writer for the shapes rows take (lists of maps of scalars,
// nested lists and maps allowed): block style, strings quoted exactly when a
// plain scalar would read back as something else or break the syntax.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace runtime::component {

// The whole document, ending with a line end; an empty list is "[]\n".
std::string MarshalYAML(const json::Value& v);

// One string as a scalar: plain, 'single' or "double" quoted.
std::string YAMLString(std::string_view s);

}  // namespace runtime::component
