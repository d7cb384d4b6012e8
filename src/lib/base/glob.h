// Shell-style matching of one whole name against a pattern, with the rules of
// Go's path/filepath.Match on a system whose separator is "/".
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
// A malformed pattern gives ErrBadPattern; as in Go, a mismatch found before
// the malformed part is reached still checks the rest of the pattern.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace base
