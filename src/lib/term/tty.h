// Whether a file descriptor is a terminal or, more broadly, a character device.
#pragma once

namespace term {

// A terminal (isatty).
bool IsTerminal(int fd);
// A character device: a terminal, a console, /dev/null and the like.
bool IsCharDevice(int fd);

}  // namespace term
