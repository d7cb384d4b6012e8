// Shell-style matching of one whole name against a pattern, "/" being the
// path separator that "*" and "?" never match.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace base {

// "syntax error in pattern", testable with Is().
const Error& ErrBadPattern();

// Whether `name` matches `pattern` as a whole:
//   *         any run of bytes other than "/"
//   ?         any one character other than "/"
//   [...]     one character of a class of characters and ranges lo-hi,
//             negated by a leading "^"
//   \c        the character c itself
// A malformed pattern gives ErrBadPattern, also when the name stops matching
// before the malformed part: the rest of the pattern is checked all the same.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace base
