// Command-line flags: typed values with long names, one-letter shorthands,
// defaults, usage texts and annotations, parsed in the familiar GNU style
// (--name value, --name=value, -n value, -nvalue, -abc for booleans, "--").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace cli {

enum class FlagType { kString, kStringArray, kBool, kInt32, kDuration };

class Flag {
 public:
  using Target = std::variant<std::string*, std::vector<std::string>*, bool*, int32_t*, std::chrono::nanoseconds*>;

  Flag(std::string name, std::string shorthand, std::string usage, Target target);

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  FlagType Type() const { return type_; }
  // "string", "stringArray", "bool", "int32", "duration".
  std::string TypeName() const;
  // The name of the value in listings and the usage text as listed: the
  // first back-quoted word of the usage, its quotes removed ("--dir `path`");
  // without one, the type name, and none for a boolean.
  struct ListedUsage {
    std::string value_name, usage;
  };
  ListedUsage UnquoteUsage() const;
  // The default as text, fixed when the flag is defined ("", "[]", "0s", ...).
  const std::string& DefValue() const { return def_value_; }
  // The current value as text.
  std::string ValueString() const;

  // Whether the flag was given on the command line (or set through Set).
  bool Changed() const { return changed_; }
  // Parses and stores one occurrence; the error is the value parser's.
  base::Result<void> Set(std::string_view value);

  bool IsBool() const { return type_ == FlagType::kBool; }

  bool hidden = false;
  std::string deprecated;  // non-empty: hidden from listings, warned about when used
  std::map<std::string, std::vector<std::string>> annotations;

  // Typed access to the bound value.
  const std::string& GetString() const { return *std::get<std::string*>(target_); }
  const std::vector<std::string>& GetStringArray() const { return *std::get<std::vector<std::string>*>(target_); }
  bool GetBool() const { return *std::get<bool*>(target_); }
  int32_t GetInt32() const { return *std::get<int32_t*>(target_); }
  std::chrono::nanoseconds GetDuration() const { return *std::get<std::chrono::nanoseconds*>(target_); }

  // Whether the default is the type's zero value (and so left out of listings).
  bool DefaultIsZero() const;

 private:
  std::string name_, shorthand_, usage_;
  FlagType type_;
  Target target_;
  std::string def_value_;
  bool changed_ = false;
  std::shared_ptr<void> own_storage_;  // when not bound to a caller's variable
  friend class FlagSet;
};

// An ordered set of flags, listed by name. Flags are shared, so that a
// command's inherited and merged views point at the same values.
class FlagSet {
 public:
  // Each definer binds the flag to `p` when given, else to storage of its own.
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage, std::string* p = nullptr);
  Flag& StringArray(std::string name, std::string shorthand, std::vector<std::string> def, std::string usage,
                    std::vector<std::string>* p = nullptr);
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage, bool* p = nullptr);
  Flag& Int32(std::string name, std::string shorthand, int32_t def, std::string usage, int32_t* p = nullptr);
  Flag& Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def, std::string usage,
                 std::chrono::nanoseconds* p = nullptr);

  // Adds an existing flag (shared); a flag of the same name already here wins.
  void Add(const std::shared_ptr<Flag>& f);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;

  // Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  const std::map<std::string, std::shared_ptr<Flag>, std::less<>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }
  // Whether any flag is neither hidden nor deprecated.
  bool HasAvailable() const;

  // The aligned listing "  -s, --name type   usage (default x)", one line per
  // visible flag, sorted by name.
  std::string FlagUsages() const;

 private:
  Flag& Define(std::shared_ptr<Flag> f);
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
};

// A 32-bit integer with an optional sign, in the base its prefix names (0x,
// 0o, 0b, a leading 0 for octal, else decimal). With a prefix, a single
// underscore may follow it or a digit, but not end the number.
base::Result<int32_t> ParseInt32(std::string_view s);
// 1, t, T, true, TRUE and True are true; 0, f, F, false, FALSE and False false.
base::Result<bool> ParseBool(std::string_view s);

}  // namespace cli
