// JSON values with ordered members and a writer whose output is fixed to the
// byte: compact or indented, strings escaped as QuoteString and numbers
// written as FormatFloat says.
// Parsing goes through nlohmann's event parser (see Parse).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  // Appends or replaces in place, keeping the first position.
  Object& Set(std::string key, Value v);
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }
  // Defined below Value, which must be complete first (clang insists).
  size_t size() const;
  bool empty() const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const { return type() == Type::kInt || type() == Type::kUint || type() == Type::kDouble; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  bool AsBool() const { return std::get<bool>(v_); }
  // Any number converted; a float out of range saturates.
  int64_t AsInt() const;
  uint64_t AsUint() const;
  // The number when it is a signed 64-bit integer exactly: written without
  // fraction or exponent, and in range. Sizes and counts read from outside
  // use this, so that 1.9 or 1e3 or 2^64-1 is refused rather than bent.
  std::optional<int64_t> AsInt64() const;
  double AsDouble() const;
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return *std::get<std::shared_ptr<Array>>(v_); }
  Array& AsArray() { return *Mutable<Array>(); }
  const Object& AsObject() const { return *std::get<std::shared_ptr<Object>>(v_); }
  Object& AsObject() { return *Mutable<Object>(); }

  // Member lookup on objects; null for anything else or a missing key.
  const Value* Find(std::string_view key) const { return IsObject() ? AsObject().Find(key) : nullptr; }

 private:
  template <class T>
  T* Mutable() {
    auto& p = std::get<std::shared_ptr<T>>(v_);
    if (p.use_count() > 1) p = std::make_shared<T>(*p);  // copy on write
    return p.get();
  }

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

struct WriteOptions {
  bool escape_html = true;  // "<", ">" and "&" as \u003c, \u003e, \u0026, safe inside HTML
};

// Without white space.
std::string Marshal(const Value& v, const WriteOptions& opts = {});
// Each element and member on a line of its own, which starts with `prefix`
// and one `indent` per level (the first line has neither); ": " after keys;
// empty arrays and objects stay "[]" and "{}".
std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent,
                          const WriteOptions& opts = {});

// A JSON string literal: \" \\ \b \f \n \r \t; other control characters,
// "<" ">" "&" (with escape_html), U+2028 and U+2029 as \u00XX or \uXXXX; each
// byte of invalid UTF-8 as \ufffd; everything else as it is.
std::string QuoteString(std::string_view s, const WriteOptions& opts = {});
// The fewest digits that read back as `d`: in exponent form below 1e-6 and
// from 1e21 on, with a sign and no leading zeros in the exponent ("1e+21",
// "1e-7"), else plain ("0.000001", "3.5"); NaN and infinities as null.
std::string FormatFloat(double d);

// Arrays and objects nested deeper than this are refused by Parse: far above
// any document this program reads, and low enough that everything walking a
// parsed tree by recursion (the writers, the YAML and Kubernetes converters)
// stays well inside a thread's stack.
inline constexpr size_t kMaxDepth = 1000;

// Parses a JSON text; members keep their order, a repeated key keeps its first
// place and its last value. A syntax error tells where and the one character
// there, never the text around it (it may be a secret): "invalid character
// 'x' at line 1, column 9", "unexpected end of JSON input at line 1, column
// 11"; or "exceeds maximum nesting depth of 1000".
base::Result<Value> Parse(std::string_view text);

}  // namespace json
