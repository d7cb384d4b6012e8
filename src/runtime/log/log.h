// The runtime's levelled logger. A logger turns a message, an optional error, a
// log type and key/value items into one line ("[i] done count=3") and hands it
// to the package writer, which routes it to the console and, when configured,
// to a log file and an audit file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace runtime::log {

// One key or value of a key/value list: anything JSON can encode, or an error
// (the value under the key "error" must be one).
class Item {
 public:
  Item() = default;  // none: encodes as null
  Item(std::nullptr_t) {}
  Item(bool b) : v_(json::Value(b)) {}
  Item(int i) : v_(json::Value(i)) {}
  Item(long i) : v_(json::Value(i)) {}
  Item(long long i) : v_(json::Value(i)) {}
  Item(unsigned u) : v_(json::Value(u)) {}
  Item(unsigned long u) : v_(json::Value(u)) {}
  Item(unsigned long long u) : v_(json::Value(u)) {}
  Item(double d) : v_(json::Value(d)) {}
  Item(const char* s) : v_(json::Value(s)) {}
  Item(std::string s) : v_(json::Value(std::move(s))) {}
  Item(std::string_view s) : v_(json::Value(s)) {}
  Item(json::Array a) : v_(json::Value(std::move(a))) {}
  Item(json::Object o) : v_(json::Value(std::move(o))) {}
  Item(json::Value v) : v_(std::move(v)) {}
  Item(base::Error e) : v_(std::move(e)) {}

  bool IsError() const { return std::holds_alternative<base::Error>(v_); }
  const base::Error& AsError() const { return std::get<base::Error>(v_); }
  // The JSON value; for an error, its message as a string.
  json::Value AsJson() const;
  bool IsString() const { return !IsError() && std::get<json::Value>(v_).IsString(); }
  const std::string& AsString() const { return std::get<json::Value>(v_).AsString(); }

 private:
  std::variant<json::Value, base::Error> v_;
};

// Alternating keys and values.
using Items = std::vector<Item>;

inline constexpr std::string_view kLogTypeInfo = "INFO";
inline constexpr std::string_view kLogTypeWarn = "WARN";
inline constexpr std::string_view kLogTypeError = "ERROR";
inline constexpr std::string_view kLogTypeSuccess = "SUCCESS";
inline constexpr std::string_view kLogTypeOutput = "OUTPUT";

// "[i] ", "[!] ", "[x] ", "[ok] " for the four message types; empty otherwise.
std::string_view GetLogTypeIndicator(std::string_view log_type);

class LoggerImpl;
using Logger = std::shared_ptr<LoggerImpl>;

class LoggerImpl {
 public:
  virtual ~LoggerImpl() = default;

  virtual Logger Clone() const = 0;
  virtual Logger CloneWithLevel(int level) const = 0;
  // True without a threshold, or when the threshold is at least the level.
  virtual bool Enabled() const = 0;
  virtual void Error(const base::Error& err, std::string_view msg, const Items& items = {}) const = 0;
  __attribute__((format(printf, 2, 3))) virtual void Errorf(const char* format, ...) const = 0;
  // Writes the entry, enabled or not, then throws base::ExitRequest{1}.
  [[noreturn]] virtual void Fatal(const base::Error& err, std::string_view msg, const Items& items = {}) const = 0;
  virtual void Info(std::string_view msg, const Items& items = {}) const = 0;
  __attribute__((format(printf, 2, 3))) virtual void Infof(const char* format, ...) const = 0;
  __attribute__((format(printf, 2, 3))) virtual void Outputf(const char* format, ...) const = 0;
  virtual void Print(std::string_view msg, const std::optional<base::Error>& err, std::string_view log_type,
                     const Items& items = {}) const = 0;
  // Replaces this logger's threshold reference only; null enables every entry.
  virtual void SetThreshold(std::shared_ptr<int32_t> threshold) = 0;
  virtual void Success(std::string_view msg, const Items& items = {}) const = 0;
  __attribute__((format(printf, 2, 3))) virtual void Successf(const char* format, ...) const = 0;
  virtual Logger V(int level) const = 0;
  virtual void Warning(std::string_view msg, const Items& items = {}) const = 0;
  __attribute__((format(printf, 2, 3))) virtual void Warningf(const char* format, ...) const = 0;
  virtual Logger WithCallDepth(int depth) const = 0;
  // The prefix becomes "old/name", or "name" when there was none.
  virtual Logger WithName(std::string_view name) const = 0;
  virtual Logger WithValues(const Items& items) const = 0;
};

// A logger at level 0 whose threshold comes from QEL_CLI_LOG_LEVEL, read anew
// on each call.
Logger NewLogger();

class Writer {
 public:
  virtual ~Writer() = default;

  virtual void QuietMode(bool quiet) = 0;
  virtual void SetAuditLog(std::string path) = 0;
  virtual void SetFile(std::string path) = 0;
  // Null restores the process's own stream.
  virtual void SetStderr(std::ostream* stream) = 0;
  virtual void SetStdout(std::ostream* stream) = 0;
  // Also raises the process-wide maximum verbosity that gates the log file.
  virtual void SetVerbosity(int32_t verbosity) = 0;
  virtual void ShowTimestamp(bool show) = 0;
  // Routes one entry; returns the length of the console text. A file that
  // cannot be written ends the process (base::ExitRequest{1}).
  virtual base::Result<size_t> Write(std::string_view header, std::string_view line, bool enabled, int32_t level,
                                     std::string_view log_type) = 0;
};

std::unique_ptr<Writer> NewWriter();

// The writer every logger writes through.
Writer& PackageWriter();

// The package logger's Error, then base::ExitRequest{1}, caught in main.
[[noreturn]] void Fatal(const base::Error& err, std::string_view msg, const Items& items = {});

}  // namespace runtime::log
