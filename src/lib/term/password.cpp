#include "lib/term/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace term {

base::Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt) {
  auto show_prompt = [&] {
    if (prompt) prompt();
  };
  termios old{};
  if (tcgetattr(fd, &old) != 0) {
    int err = errno;
    show_prompt();
    return base::Fail(base::ErrnoError("", err));
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    int err = errno;
    show_prompt();
    return base::Fail(base::ErrnoError("", err));
  }
  show_prompt();
  std::string line;
  base::Result<std::string> result;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::ErrnoError("", errno));
      break;
    }
    if (n == 0) {
      result = line.empty() ? base::Result<std::string>(base::Fail("EOF", base::ErrorKind::kIO))
                            : base::Result<std::string>(line);
      break;
    }
    if (c == '\n') {
      result = line;
      break;
    }
    if (c == '\b' || c == 0x7f) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  tcsetattr(fd, TCSANOW, &old);
  return result;
}

}  // namespace term
