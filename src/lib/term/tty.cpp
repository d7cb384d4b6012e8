/*
 * Asks isatty and fstat whether a descriptor is a terminal or character device.
 */
#include "lib/term/tty.h"

#include <sys/stat.h>
#include <unistd.h>

namespace term {

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool IsCharDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace term
