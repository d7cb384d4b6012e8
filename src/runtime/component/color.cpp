/*
 * Decides once per process whether terminal styling is used, and wraps text in ANSI escape
 * sequences only when it is. The decision reads the environment and checks whether standard output
 * is a terminal. NewColorFormatter keeps the result in a function-local static, and the free Bold
 * and Underline functions go through that one formatter. The namespace-scope reference makes that
 * first call during static initialisation.
 */
#include "runtime/component/color.h"

#include <unistd.h>

#include <cstdlib>

#include "lib/base/casemap.h"
#include "lib/term/tty.h"

namespace runtime::component {

namespace {

// An unset variable and one set to the empty text count the same, so NO_COLOR= leaves colours on.
bool Empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0';
}

// Wrap("x", "1") gives ESC[1m x ESC[0m; the closing code resets every attribute, not just the one
// that was set.
std::string Wrap(std::string_view s, const char* code) {
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += s;
  out += "\x1b[0m";
  return out;
}

// Taken while the process starts, before anything is printed.
[[maybe_unused]] const ColorFormatter& kStartupFormatter = NewColorFormatter();

}  // namespace

bool IsTTYEnabled() {
  const char* term = std::getenv("TERM");
  // An unset TERM is not treated as dumb; lower-casing makes "DUMB" match too.
  bool dumb = term != nullptr && base::ToLower(term) == "dumb";
  return Empty("QEL_CLI_NO_COLOR") && Empty("NO_COLOR") && !dumb && term::IsTerminal(STDOUT_FILENO);
}

std::string ColorFormatter::Bold(std::string_view s) const { return enabled_ ? Wrap(s, "1") : std::string(s); }
std::string ColorFormatter::Underline(std::string_view s) const { return enabled_ ? Wrap(s, "4") : std::string(s); }

const ColorFormatter& NewColorFormatter() {
  // Built once, on the first call, so later changes to NO_COLOR or TERM have no effect.
  static const ColorFormatter formatter(IsTTYEnabled());
  return formatter;
}

std::string Bold(std::string_view s) { return NewColorFormatter().Bold(s); }
std::string Underline(std::string_view s) { return NewColorFormatter().Underline(s); }

}  // namespace runtime::component
