#include "lib/base/glob.h"

#include "lib/base/utf8.h"

namespace base {
namespace {

constexpr char kSeparator = '/';
constexpr int32_t kRuneError = 0xFFFD;

// Decodes one character; an invalid byte reads as U+FFFD of length 1.
std::pair<int32_t, size_t> NextRune(std::string_view s) {
  auto [r, n] = DecodeRune(s, 0);
  if (r < 0) return {kRuneError, 1};
  return {r, n};
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the literal run up to the next star that
// is not inside a class.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a dangling escape is reported by MatchChunk
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, escapes resolved; advances `chunk`.
Result<int32_t> GetEscaped(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(ErrBadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern());
  }
  auto [r, n] = DecodeRune(chunk, 0);
  if (r < 0) return Fail(ErrBadPattern());
  chunk.remove_prefix(n);
  if (chunk.empty()) return Fail(ErrBadPattern());  // the class never closes
  return r;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches `chunk` (no stars) at the start of `s`. After a mismatch the rest of
// the chunk is still parsed so that a malformed pattern is always reported.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          auto [rr, n] = NextRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEscaped(chunk);
          if (!lo) return Fail(lo.error());
          int32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEscaped(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          s.remove_prefix(NextRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error err = Error::Sentinel("syntax error in pattern");
  return err;
}

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find(kSeparator) == std::string_view::npos;

    auto m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise a star may still let a
    // later position match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (!t) return Fail(t.error());
        if (t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      auto t = MatchChunk(rest.chunk, "");
      if (!t) return Fail(t.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace base
