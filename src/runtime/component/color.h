// The colour decision and the one process-wide colour formatter.
#pragma once

#include <string>
#include <string_view>

namespace runtime::component {

// Colours are allowed when neither QEL_CLI_NO_COLOR nor NO_COLOR is set to a
// non-empty value, TERM is not "dumb" (in any letter case) and standard
// output is a terminal.
bool IsTTYEnabled();

class ColorFormatter {
 public:
  explicit ColorFormatter(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_; }
  std::string Bold(std::string_view s) const;
  std::string Underline(std::string_view s) const;

 private:
  bool enabled_;
};

// The process-wide formatter; the decision is taken on the first call (made
// during start-up) and holds for the whole process, standard error included.
const ColorFormatter& NewColorFormatter();

std::string Bold(std::string_view s);
std::string Underline(std::string_view s);

}  // namespace runtime::component
