// Reading a password from a terminal without echoing it.
#pragma once

#include <functional>
#include <string>

#include "lib/base/error.h"

namespace term {

// Reads one line from the terminal behind `fd` with echo off (restored
// afterwards, also on failure), without its line end; backspace removes the
// last character. Fails when `fd` is not a terminal, and at end of input
// before any character. `prompt`, when given, runs once echo is off (or just
// before a failure to switch it), so an answer typed at once is never echoed.
base::Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt = {});

}  // namespace term
