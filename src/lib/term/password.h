// Reading a password from a terminal without echoing it.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace term {

// Reads one line from the terminal behind `fd` with echo off (restored
// afterwards, also on failure), without its line end; backspace removes the
// last character. Fails when `fd` is not a terminal, and at end of input
// before any character.
base::Result<std::string> ReadPassword(int fd);

}  // namespace term
