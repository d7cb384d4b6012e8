// Fills an option record from the command's flags and the environment.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"
#include "vusk/commands/models/fields.h"

namespace vusk::commands::models {

// Layers the command's flags over VUSK_-prefixed environment variables over
// the flags' defaults, and decodes every key strictly into `fields`. Keys
// are the flag names in lower case; a key without a field, or a text that
// does not convert, is an error (all problems are reported together).
struct Binder {
  std::string env_prefix = "VUSK";
  std::vector<std::string> keys;  // lower case, in binding order

  // The flag named by each key, by name without regard to case.
  void BindFlags(const cli::Command& cmd);
  // The environment variable of a key: VUSK_ and the key in upper case.
  std::string EnvName(const std::string& key) const;
  base::Result<void> Decode(const cli::Command& cmd, std::vector<FieldRef>& fields) const;
};

}  // namespace vusk::commands::models
