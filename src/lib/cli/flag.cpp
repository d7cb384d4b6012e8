/*
 * Defines typed command-line flags and the sets that hold them. Each FlagSet definer first stores
 * the default in the caller's variable, or in storage the flag owns. It then builds the Flag,
 * which records that value as DefValue text. Finally it registers the flag by name and shorthand.
 * Set parses one occurrence into the bound variable and marks the flag changed. FlagUsages uses
 * the usage text, the default text and DefaultIsZero to print the aligned listing. ParseBool and
 * ParseInt32 are the value parsers that Set uses, and their error texts are built by SyntaxError.
 */
#include "lib/cli/flag.h"

#include <limits>
#include <stdexcept>

#include "lib/base/duration.h"
#include "lib/base/quote.h"

namespace cli {

namespace {

// One CSV record, as the string-array value prints itself: fields joined by
// commas, and double-quoted with their quotes doubled when they hold a comma,
// a quote, CR or LF, start with a blank or a tab, or are exactly `\.`.
std::string WriteCSV(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = items[i];
    bool quote =
        f == "\\." || (!f.empty() && (f[0] == ' ' || f[0] == '\t')) || f.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside a field is doubled: the field "b" in quotes is written as three quotes, b,
      // three quotes.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Builds "strconv.<fn>: parsing <quoted input>: invalid syntax", the shape both value parsers
// report.
std::string SyntaxError(std::string_view fn, std::string_view s) {
  return "strconv." + std::string(fn) + ": parsing " + base::Quote(s) + ": invalid syntax";
}

}  // namespace

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return base::Fail(SyntaxError("ParseBool", s));
}

base::Result<int32_t> ParseInt32(std::string_view orig) {
  auto syntax = [&] { return base::Fail(SyntaxError("ParseInt", orig)); };
  std::string_view s = orig;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A leading 0 names the base: 0x is 16, 0o is 8, 0b is 2, and a bare 0 is 8. Because all of
  // these count as prefixed, "0_7" and "0x_1F" are accepted, while "1_000" is not.
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      base = 8, prefixed = true, s.remove_prefix(1);
      // A lone "0" (or "-0") is zero. In contrast, "0x" with no digits falls through to the empty
      // check below and is a syntax error.
      if (s.empty()) return 0;
    }
  }
  if (s.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false, saw_digit = false;
  bool after_digit = prefixed;  // an underscore must follow a digit or the prefix
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || !after_digit) return syntax();
      after_digit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax();
    // Letters are read as digits 10 to 35 and rejected when they reach the base, so "08" and "0b2"
    // are syntax errors rather than range errors.
    if (d >= base) return syntax();
    saw_digit = after_digit = true;
    // Once the value passes 2^40, later digits only mark overflow and stop adding up. This keeps v
    // from wrapping while the rest of the input is still checked for syntax.
    if (v > (1ULL << 40)) overflow = true;
    else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Rejects a number ending in an underscore, such as "0x1_", and a prefix with only underscores
  // after it.
  if (!after_digit || !saw_digit) return syntax();
  // The negative side allows one more: "-2147483648" is accepted, while "2147483648" is out of
  // range.
  const uint64_t limit = neg ? 1ULL << 31 : (1ULL << 31) - 1;
  if (overflow || v > limit)
    return base::Fail("strconv.ParseInt: parsing " + base::Quote(orig) + ": value out of range");
  // Negating in 64 bits keeps -2^31 representable before it is narrowed.
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

Flag::Flag(std::string name, std::string shorthand, std::string usage, Target target)
    : name_(std::move(name)), shorthand_(std::move(shorthand)), usage_(std::move(usage)), target_(target) {
  // The FlagType enumerators are in the same order as the Target alternatives, so the variant's
  // index is the type.
  type_ = static_cast<FlagType>(target_.index());
  // The bound variable already holds the default here, because every definer calls Bind before
  // building the flag.
  def_value_ = ValueString();
}

std::string Flag::TypeName() const {
  switch (type_) {
    case FlagType::kString: return "string";
    case FlagType::kStringArray: return "stringArray";
    case FlagType::kBool: return "bool";
    case FlagType::kInt32: return "int32";
    case FlagType::kDuration: return "duration";
  }
  return "";
}

// Example: the usage "dir `path` to scan" gives the value name "path" and the usage "dir path to
// scan". An opening backquote with no closing one counts as no quoted word.
Flag::ListedUsage Flag::UnquoteUsage() const {
  size_t open = usage_.find('`');
  size_t close = open == std::string::npos ? std::string::npos : usage_.find('`', open + 1);
  if (close != std::string::npos) {
    std::string name = usage_.substr(open + 1, close - open - 1);
    return {name, usage_.substr(0, open) + name + usage_.substr(close + 1)};
  }
  return {IsBool() ? "" : TypeName(), usage_};
}

std::string Flag::ValueString() const {
  switch (type_) {
    case FlagType::kString: return GetString();
    case FlagType::kStringArray: return "[" + WriteCSV(GetStringArray()) + "]";
    case FlagType::kBool: return GetBool() ? "true" : "false";
    case FlagType::kInt32: return std::to_string(GetInt32());
    case FlagType::kDuration: return base::FormatDuration(GetDuration());
  }
  return "";
}

bool Flag::DefaultIsZero() const {
  switch (type_) {
    case FlagType::kString: return def_value_.empty();
    case FlagType::kStringArray: return def_value_ == "[]";
    case FlagType::kBool: return def_value_ == "false";
    case FlagType::kInt32: return def_value_ == "0";
    // A zero duration counts as the zero default whether it prints as "0s" or as "0".
    case FlagType::kDuration: return def_value_ == "0s" || def_value_ == "0";
  }
  return false;
}

base::Result<void> Flag::Set(std::string_view value) {
  switch (type_) {
    case FlagType::kString: *std::get<std::string*>(target_) = std::string(value); break;
    case FlagType::kStringArray: {
      auto& list = *std::get<std::vector<std::string>*>(target_);
      // The first occurrence replaces the default; later ones add to it.
      if (!changed_) list.clear();
      list.emplace_back(value);
      break;
    }
    case FlagType::kBool: {
      auto b = ParseBool(value);
      // On a parse error the bound variable and changed_ are left untouched.
      if (!b) return base::Fail(b.error());
      *std::get<bool*>(target_) = *b;
      break;
    }
    case FlagType::kInt32: {
      auto i = ParseInt32(value);
      if (!i) return base::Fail(i.error());
      *std::get<int32_t*>(target_) = *i;
      break;
    }
    case FlagType::kDuration: {
      auto d = base::ParseDuration(value);
      if (!d) return base::Fail(d.error());
      *std::get<std::chrono::nanoseconds*>(target_) = *d;
      break;
    }
  }
  // Reached only after the value was stored, so a failed Set never marks the flag changed.
  changed_ = true;
  return {};
}

// With no caller variable, Bind makes heap storage and hands ownership back through `own`. Each
// definer stores that in the flag's own_storage_, so the storage lives as long as the flag. Either
// way, the default is written before the pointer is returned.
template <class T>
static Flag::Target Bind(T* p, T def, std::shared_ptr<void>& own) {
  if (p == nullptr) {
    auto s = std::make_shared<T>();
    p = s.get();
    own = s;
  }
  *p = std::move(def);
  return p;
}

Flag& FlagSet::Define(std::shared_ptr<Flag> f) {
  // Definition mistakes are programming errors and throw: a second flag with the same name, a
  // shorthand longer than one character, or a shorthand already used in this set.
  if (flags_.count(f->Name()) != 0) throw std::logic_error("flag redefined: " + f->Name());
  if (f->Shorthand().size() > 1) throw std::logic_error("flag shorthand is more than one letter: " + f->Shorthand());
  if (!f->Shorthand().empty() && LookupShorthand(f->Shorthand()) != nullptr)
    throw std::logic_error("flag shorthand redefined: " + f->Shorthand());
  // The reference is taken before `f` is moved into the map. It stays valid while the set holds
  // the shared flag.
  Flag& ref = *f;
  flags_.emplace(f->Name(), std::move(f));
  return ref;
}

Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage, std::string* p) {
  std::shared_ptr<void> own;
  auto t = Bind(p, std::move(def), own);
  auto f = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage), t);
  f->own_storage_ = own;
  return Define(std::move(f));
}

Flag& FlagSet::StringArray(std::string name, std::string shorthand, std::vector<std::string> def, std::string usage,
                           std::vector<std::string>* p) {
  std::shared_ptr<void> own;
  auto t = Bind(p, std::move(def), own);
  auto f = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage), t);
  f->own_storage_ = own;
  return Define(std::move(f));
}

Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage, bool* p) {
  std::shared_ptr<void> own;
  auto t = Bind(p, def, own);
  auto f = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage), t);
  f->own_storage_ = own;
  return Define(std::move(f));
}

Flag& FlagSet::Int32(std::string name, std::string shorthand, int32_t def, std::string usage, int32_t* p) {
  std::shared_ptr<void> own;
  auto t = Bind(p, def, own);
  auto f = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage), t);
  f->own_storage_ = own;
  return Define(std::move(f));
}

Flag& FlagSet::Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def, std::string usage,
                        std::chrono::nanoseconds* p) {
  std::shared_ptr<void> own;
  auto t = Bind(p, def, own);
  auto f = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage), t);
  f->own_storage_ = own;
  return Define(std::move(f));
}

void FlagSet::Add(const std::shared_ptr<Flag>& f) {
  if (flags_.count(f->Name()) != 0) return;
  // A shorthand already taken here stays with the flag that has it.
  flags_.emplace(f->Name(), f);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  // An empty shorthand never matches, so flags without a shorthand cannot collide with each other.
  if (shorthand.empty()) return nullptr;
  for (const auto& [name, f] : flags_)
    if (f->Shorthand() == shorthand) return f.get();
  return nullptr;
}

// The map is keyed by name, so iterating it already gives name order and no sort is needed.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (const auto& [name, f] : flags_) out.push_back(f.get());
  return out;
}

bool FlagSet::HasAvailable() const {
  for (const auto& [name, f] : flags_)
    if (!f->hidden && f->deprecated.empty()) return true;
  return false;
}

// Works in two passes. The first builds each visible flag's head and usage and records the widest
// head. The second pads every head to that width plus three, and indents the continuation lines of
// multi-line usages to the same column. With heads "  -v, --verbose" (15) and "      --dir path"
// (16), every usage starts at column 19.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const auto& [name, f] : flags_) {
    if (f->hidden || !f->deprecated.empty()) continue;
    Line l;
    l.head = f->Shorthand().empty() ? "      --" + f->Name() : "  -" + f->Shorthand() + ", --" + f->Name();
    auto [value_name, usage] = f->UnquoteUsage();
    if (!value_name.empty()) l.head += " " + value_name;
    l.usage = std::move(usage);
    // A usage text that names its default already keeps it to itself.
    if (!f->DefaultIsZero() && l.usage.find("(default ") == std::string::npos) {
      // String defaults are quoted so that text with blanks remains readable; the other types
      // print their default text as is.
      l.usage += f->Type() == FlagType::kString ? " (default " + base::Quote(f->DefValue()) + ")"
                                                : " (default " + f->DefValue() + ")";
    }
    width = std::max(width, l.head.size());
    lines.push_back(std::move(l));
  }
  std::string out;
  const std::string continuation = "\n" + std::string(width + 3, ' ');
  for (const auto& l : lines) {
    out += l.head;
    out.append(width - l.head.size() + 3, ' ');
    for (char c : l.usage) {
      if (c == '\n') out += continuation;
      else out += c;
    }
    out += '\n';
  }
  return out;
}

}  // namespace cli
