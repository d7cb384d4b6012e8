// Reading a password from a terminal without echoing it.
#pragma once

#include <functional>
#include <string>

#include "lib/base/error.h"

namespace term {

// Reads one line from the terminal behind `fd` with echo off, without its line
// end; backspace removes the last character. Fails when `fd` is not a
// terminal, and at end of input before any character. `prompt`, when given,
// runs once echo is off (or just before a failure to switch it), so an answer
// typed at once is never echoed.
//
// The terminal is left as it was found however the prompt ends: an interrupt,
// termination, hang-up or quit signal restores it before the signal takes its
// former effect (by default ending the process, an interrupt with status
// 130); a suspend restores it while the process is stopped. A signal that the
// process handles itself ends the prompt with the error "interrupted".
base::Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt = {});

}  // namespace term
