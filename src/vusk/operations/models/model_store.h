// A model store: a registry host (with an optional port) and a Harbor project.
#pragma once

#include <string>

namespace vusk::operations::models {

struct ModelStore {
  std::string Registry;  // host[:port], as typed
  std::string Project;   // lower case
};

}  // namespace vusk::operations::models
