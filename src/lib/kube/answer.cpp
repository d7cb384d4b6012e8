/*
 * Decodes API server answer bodies: either a single object checked for its kind, or a list whose
 * items are handed out one at a time. For a list, a Scanner checks the JSON shape of the whole
 * body without building values, keeping the raw text of the "items" member and the value of
 * "kind". Once the kind matches, a second Scanner walks the items text, and json::Parse builds
 * each item alone just before it goes to the callback. Every failure is worded as an error
 * decoding the server's answer, and malformed text is reported by its byte offset in the body.
 */
#include "lib/kube/answer.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/quote.h"
#include "lib/kube/objects.h"

namespace kube {
namespace {

// How much of a kind a message quotes.
constexpr size_t kShownKind = 64;

base::Error Undecodable(const std::string& why) { return base::Error("decoding the server's answer: " + why); }

std::string ShownKind(const std::string& kind) {
  if (kind.empty()) return "no kind";
  // Long kinds are cut to their first 64 bytes with "..." appended.
  return "kind " + base::Quote(kind.substr(0, kShownKind)) + (kind.size() > kShownKind ? "..." : "");
}

base::Error WrongKind(const std::string& got, std::string_view want) {
  return Undecodable("expected kind " + base::Quote(want) + ", got " + ShownKind(got));
}

// Walks JSON text checking its shape, without building anything: what a
// list's members need before its items are parsed one by one.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  size_t Pos() const { return i_; }
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // White space is skipped first, so callers need not call Blanks; on no match the position stays
  // after that white space.
  bool Eat(char c) {
    Blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Blanks();
    return i_ == s_.size();
  }

  // A string literal, quotes included in `span`.
  bool String(std::string_view* span = nullptr) {
    Blanks();
    const size_t start = i_;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (span) *span = s_.substr(start, i_ - start);
        return true;
      }
      // Raw control characters are invalid inside JSON strings. Bytes from 0x80 up pass here
      // unchecked and are left to json::Parse.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k)
          if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
      } else if (e == '\0' || std::strchr("\"\\/bfnrt", e) == nullptr) {
        return false;
      }
    }
    return false;
  }

  // One value, however deep (up to json::kMaxDepth), checked for shape.
  bool Value() {
    // An explicit stack instead of recursion means deep input cannot exhaust the thread's stack;
    // the limit is the same json::kMaxDepth that Parse uses.
    std::vector<char> open;  // the containers around the current place
    for (;;) {
      Blanks();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      bool complete = true;
      // Trace of "[1,{}]": '[' is pushed and not closed at once, so the loop goes on; 1 completes
      // a value and ',' goes on in the array; '{' closes at once; then ']' pops the array, the
      // stack empties and true is returned.
      if (c == '{' || c == '[') {
        if (open.size() >= json::kMaxDepth) return false;
        ++i_;
        open.push_back(c);
        complete = Eat(c == '{' ? '}' : ']');
        if (complete) {
          open.pop_back();
        } else if (c == '{' && !(String() && Eat(':'))) {
          return false;
        }
      } else if (!Scalar()) {
        return false;
      }
      if (!complete) continue;
      // A value ended: close what ends with it, or go on to the next member.
      for (;;) {
        if (open.empty()) return true;
        if (Eat(',')) {
          if (open.back() == '{' && !(String() && Eat(':'))) return false;
          break;
        }
        if (!Eat(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    // Literals match by prefix, so "nullx" takes "null" and leaves the byte after it for the
    // caller to check.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return Number();
  }

  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }

  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero is taken alone, so "01" ends the number after "0" and leaves "1" unconsumed.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    // The comma expression steps past '.' and then requires at least one digit, so "1." is
    // refused.
    if (i_ < s_.size() && s_[i_] == '.' && (++i_, !Digits())) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

base::Error Malformed(size_t at) { return Undecodable("malformed JSON at byte " + std::to_string(at)); }

}  // namespace

base::Result<json::Value> DecodeObject(std::string_view body, std::string_view kind) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(Undecodable(v.error().Message()));
  // A body that is not an object leaves got empty, which is reported as "no kind".
  std::string got = v->IsObject() ? LookupString(*v, {"kind"}) : "";
  if (got != kind) return base::Fail(WrongKind(got, kind));
  return v;
}

base::Result<void> DecodeList(std::string_view body, std::string_view kind,
                              const std::function<base::Result<void>(json::Value item)>& each) {
  // The first pass only checks and records: the callback is not run until the whole body, item
  // text included, has passed the scanner and the kind has matched.
  Scanner top(body);
  std::optional<std::string_view> items;
  std::string got;
  if (!top.Eat('{')) return base::Fail(Malformed(top.Pos()));
  if (!top.Eat('}')) {
    do {
      std::string_view key_text;
      if (!top.String(&key_text) || !top.Eat(':')) return base::Fail(Malformed(top.Pos()));
      top.Blanks();
      const size_t start = top.Pos();
      if (!top.Value()) return base::Fail(Malformed(top.Pos()));
      // value is a view into body, not a copy, and the items view taken from it is walked again in
      // the second pass.
      const std::string_view value = body.substr(start, top.Pos() - start);
      // A repeated member counts with its last value, as in any object.
      auto key = json::Parse(key_text);
      if (!key) return base::Fail(Undecodable(key.error().Message()));
      if (key->AsString() == "items") {
        items = value;
      } else if (key->AsString() == "kind") {
        auto k = json::Parse(value);
        if (!k) return base::Fail(Undecodable(k.error().Message()));
        // A kind that is not a string counts as missing.
        got = k->IsString() ? k->AsString() : "";
      }
    } while (top.Eat(','));
    if (!top.Eat('}')) return base::Fail(Malformed(top.Pos()));
  }
  if (!top.AtEnd()) return base::Fail(Malformed(top.Pos()));
  if (got != kind) return base::Fail(WrongKind(got, kind));
  // An absent or null items member is an empty list.
  if (!items || *items == "null") return {};

  // offset turns positions within the items text back into byte positions within body for
  // Malformed.
  const size_t offset = static_cast<size_t>(items->data() - body.data());
  Scanner list(*items);
  if (!list.Eat('[')) return base::Fail(Undecodable("items: not a list"));
  if (list.Eat(']')) return {};
  do {
    list.Blanks();
    const size_t start = list.Pos();
    if (!list.Value()) return base::Fail(Malformed(offset + list.Pos()));
    // Only this one item's tree is built at a time, unless each keeps it.
    auto item = json::Parse(items->substr(start, list.Pos() - start));
    if (!item) return base::Fail(Undecodable(item.error().Message()));
    // The callback's error goes back as it is, without the decoding prefix, and the remaining
    // items are not parsed.
    if (auto r = each(std::move(*item)); !r) return r;
  } while (list.Eat(','));
  if (!list.Eat(']')) return base::Fail(Malformed(offset + list.Pos()));
  return {};
}

}  // namespace kube
