// Entry text and the loggers that make it.
#include "runtime/log/log.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <utility>

#include "lib/base/exit.h"
#include "lib/base/printable_lines.h"
#include "lib/base/quote.h"

namespace runtime::log {

// An error item becomes its message string, so pretty() and Describe() can treat it like any other
// JSON value.
json::Value Item::AsJson() const {
  if (IsError()) return json::Value(AsError().Message());
  return std::get<json::Value>(v_);
}

// OUTPUT entries get no indicator, so formatted output reaches stdout exactly as it was formatted.
std::string_view GetLogTypeIndicator(std::string_view log_type) {
  if (log_type == kLogTypeInfo) return "[i] ";
  if (log_type == kLogTypeWarn) return "[!] ";
  if (log_type == kLogTypeError) return "[x] ";
  if (log_type == kLogTypeSuccess) return "[ok] ";
  return "";
}

namespace {

constexpr const char* kLogLevelVariable = "QEL_CLI_LOG_LEVEL";
// Used when the variable is unset, empty or rejected below.
constexpr int32_t kDefaultThreshold = 3;

// Digits only, at most 32 bits, and it must fit the signed threshold: a value
// that wrapped negative would silence every entry, Fatal's included.
int32_t getLogThreshold() {
  const char* raw = std::getenv(kLogLevelVariable);
  if (raw == nullptr || *raw == '\0') return kDefaultThreshold;
  std::string_view value(raw);
  bool digits = true;
  // The digit scan rejects signs, blanks and other characters outright; from_chars then refuses
  // values beyond 32 bits with result_out_of_range.
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  uint32_t parsed = 0;
  if (digits) {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    digits = ec == std::errc() && end == value.data() + value.size();
  }
  // Example: "2147483648" fits a uint32 but exceeds INT32_MAX, so it is reported on stderr and the
  // default of 3 is returned.
  if (!digits || parsed > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    std::string message = "invalid value " + base::Quote(value) + " for " + kLogLevelVariable + "\n";
    std::cerr.write(message.data(), static_cast<std::streamsize>(message.size()));
    std::cerr.flush();
    return kDefaultThreshold;
  }
  return static_cast<int32_t>(parsed);
}

// RFC 3339 local time with whole seconds, and the blank that ends the header.
std::string header() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r also fills tm_gmtoff, the zone's offset east of UTC in seconds, which gives the
  // suffix below.
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    // Converts seconds to whole minutes: an offset of -19800 s gives 330 minutes, printed as
    // "-05:30".
    offset = std::labs(offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    out += buf;
  }
  out += " ";
  return out;
}

// Recurses through arrays and objects and is true as soon as any double inside is NaN or infinite.
bool HasNonFinite(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kDouble: return !std::isfinite(v.AsDouble());
    case json::Value::Type::kArray:
      for (const auto& e : v.AsArray())
        if (HasNonFinite(e)) return true;
      return false;
    case json::Value::Type::kObject:
      for (const auto& [k, e] : v.AsObject().Members())
        if (HasNonFinite(e)) return true;
      return false;
    default: return false;
  }
}

// How a non-text value appears inside the warning texts.
std::string Describe(const Item& item) {
  if (item.IsError()) return item.AsError().Message();
  if (item.IsString()) return item.AsString();
  json::Value v = item.AsJson();
  if (v.IsNull()) return "<nil>";
  if (v.type() == json::Value::Type::kDouble && !std::isfinite(v.AsDouble())) {
    double d = v.AsDouble();
    return std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  }
  // A container that holds a non-finite number gets a fixed placeholder instead of being
  // marshalled.
  if (HasNonFinite(v)) return "<value with a non-finite number>";
  return json::Marshal(v);
}

// JSON encoding of one value; numbers JSON cannot carry are refused.
base::Result<std::string> pretty(const Item& item) {
  json::Value v = item.AsJson();
  // Both halves of the text name the value: a NaN item reads "Failed to marshal NaN: json:
  // unsupported value: NaN".
  if (HasNonFinite(v)) {
    std::string reason = "json: unsupported value: ";
    reason += Describe(item);
    return base::Fail("Failed to marshal " + Describe(item) + ": " + reason);
  }
  return json::Marshal(v);
}

base::Result<std::string> flatten(const std::string& prefix, const Items& pairs) {
  // Keys and values alternate, so an odd count leaves a key without a value, and the whole entry
  // is refused.
  if (pairs.size() % 2 != 0) return base::Fail("log entry cannot have odd number off keyAndValues");
  std::string msg;
  std::optional<base::Error> err;
  std::vector<std::pair<std::string, const Item*>> fields;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const Item& key = pairs[i];
    const Item& value = pairs[i + 1];
    // The first bad key or reserved value aborts the whole entry; Print then writes this text as a
    // warning instead.
    if (!key.IsString()) return base::Fail("WARNING: key is not a string: " + Describe(key));
    const std::string& k = key.AsString();
    // "msg" and "error" are reserved: they feed the message text instead of the field list, and a
    // later pair overwrites an earlier one.
    if (k == "msg") {
      if (!value.IsString()) return base::Fail("WARNING: the msg value is not of type string: " + Describe(value));
      msg = value.AsString();
    } else if (k == "error") {
      if (!value.IsError()) return base::Fail("WARNING: the error value is not of type error: " + Describe(value));
      err = value.AsError();
    } else {
      // A repeated key keeps its first position but takes the latest value: a=1 followed by a=2
      // prints a=2 once, where the first a stood.
      bool seen = false;
      for (auto& field : fields) {
        if (field.first == k) {
          field.second = &value;
          seen = true;
          break;
        }
      }
      if (!seen) fields.emplace_back(k, &value);
    }
  }

  std::string text;
  // Example: prefix "db/pool", msg "[i] done", error "timeout" and a field n=3 give "[db/pool] [i]
  // done: timeout n=3\n".
  if (!prefix.empty()) text += "[" + prefix + "] ";
  text += msg;
  if (err) {
    if (!msg.empty()) text += ": ";
    text += err->Message();
  }
  for (const auto& [k, v] : fields) {
    // Fields are JSON-encoded, so strings appear quoted; a non-finite number anywhere in a value
    // fails the whole entry here.
    auto encoded = pretty(*v);
    if (!encoded) return std::unexpected(encoded.error());
    text += " " + k + "=" + *encoded;
  }
  // A line end is added only when the text lacks one, so a message that already ends in "\n" is
  // not doubled.
  if (text.empty() || text.back() != '\n') text += "\n";
  return text;
}

// Formats in two passes. A sizing call runs on a va_copy, because a va_list can be consumed only
// once. The real write then goes into a buffer one byte longer for the terminating NUL, and resize
// drops that byte.
std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error (a negative count) and an empty result both yield an empty string.
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The shared body of the printf-style methods. It must expand inside a variadic method whose last
// named parameter is format, because va_start refers to it.
#define VUSK_LOG_FORMATTED(type)            \
  va_list args;                             \
  va_start(args, format);                   \
  std::string text = VFormat(format, args); \
  va_end(args);                             \
  Print(text, std::nullopt, type, {})

class logger final : public LoggerImpl {
 public:
  // The threshold is held by pointer, so clones share the same cell and see changes to its value;
  // SetThreshold only rebinds this one logger.
  explicit logger(std::shared_ptr<int32_t> threshold) : threshold_(std::move(threshold)) {}

  Logger Clone() const override { return clone(); }
  Logger CloneWithLevel(int level) const override {
    auto l = clone();
    // The level drives Enabled for the console, and the writer uses it to route the entry to the
    // audit and log files.
    l->level_ = static_cast<int32_t>(level);
    return l;
  }
  // Example: a threshold of 3 enables V(0) through V(3) and disables V(4); a null threshold
  // enables everything.
  bool Enabled() const override { return !threshold_ || *threshold_ >= level_; }

  void Error(const base::Error& err, std::string_view msg, const Items& items) const override {
    Print(msg, err, kLogTypeError, items);
  }
  void Errorf(const char* format, ...) const override { VUSK_LOG_FORMATTED(kLogTypeError); }
  [[noreturn]] void Fatal(const base::Error& err, std::string_view msg, const Items& items) const override {
    Print(msg, err, kLogTypeError, items);
    throw base::ExitRequest{1};
  }
  void Info(std::string_view msg, const Items& items) const override { Print(msg, std::nullopt, kLogTypeInfo, items); }
  void Infof(const char* format, ...) const override { VUSK_LOG_FORMATTED(kLogTypeInfo); }
  void Outputf(const char* format, ...) const override { VUSK_LOG_FORMATTED(kLogTypeOutput); }

  void Print(std::string_view msg, const std::optional<base::Error>& err, std::string_view log_type,
             const Items& items) const override {
    std::string message(GetLogTypeIndicator(log_type));
    message += msg;
    // Order matters: stored values come first, then the call's items, then msg and error. Under
    // flatten's latest-wins rule, call items therefore override WithValues pairs, and a "msg"
    // passed in items is overwritten by the real message.
    Items pairs = copySlice(values_);
    pairs.insert(pairs.end(), items.begin(), items.end());
    pairs.emplace_back("msg");
    pairs.emplace_back(std::move(message));
    if (err) {
      pairs.emplace_back("error");
      pairs.emplace_back(*err);
    }
    // The header is taken before flattening so that the failure path below can still stamp an
    // entry.
    std::string head = header();
    Writer& out = PackageWriter();
    // Write's result is the console length, which nothing here needs; a file
    // it cannot write ends the process there, so no error comes back. Every
    // text is escaped here, the one way to the writer: whatever a message or
    // an error carries reaches terminal and files without its control
    // characters.
    auto text = flatten(prefix_, pairs);
    // On a bad key/value list, the warning goes out without a header, at level 0 and as WARN. It
    // is followed by an entry that holds the header and an empty line, which a console without
    // timestamps does not print at all.
    if (!text) {
      (void)out.Write("", base::PrintableLines(text.error().Message()), Enabled(), 0, kLogTypeWarn);
      (void)out.Write(head, "", Enabled(), level_, log_type);
      return;
    }
    (void)out.Write(head, base::PrintableLines(*text), Enabled(), level_, log_type);
  }

  void SetThreshold(std::shared_ptr<int32_t> threshold) override { threshold_ = std::move(threshold); }
  void Success(std::string_view msg, const Items& items) const override {
    Print(msg, std::nullopt, kLogTypeSuccess, items);
  }
  void Successf(const char* format, ...) const override { VUSK_LOG_FORMATTED(kLogTypeSuccess); }
  Logger V(int level) const override { return CloneWithLevel(level); }
  void Warning(std::string_view msg, const Items& items) const override {
    Print(msg, std::nullopt, kLogTypeWarn, items);
  }
  void Warningf(const char* format, ...) const override { VUSK_LOG_FORMATTED(kLogTypeWarn); }
  Logger WithCallDepth(int depth) const override {
    auto l = clone();
    l->call_depth_ = depth;
    return l;
  }
  Logger WithName(std::string_view name) const override {
    auto l = clone();
    l->prefix_ = prefix_.empty() ? std::string(name) : prefix_ + "/" + std::string(name);
    return l;
  }
  Logger WithValues(const Items& items) const override {
    auto l = clone();
    // New pairs are appended after the inherited ones, so under flatten's rule a later WithValues
    // pair wins over an earlier one with the same key.
    l->values_.insert(l->values_.end(), items.begin(), items.end());
    return l;
  }

 private:
  // Copies every field but shares threshold_ with the original logger.
  std::shared_ptr<logger> clone() const {
    auto l = std::make_shared<logger>(threshold_);
    l->level_ = level_;
    l->prefix_ = prefix_;
    l->values_ = copySlice(values_);
    l->call_depth_ = call_depth_;
    l->show_caller_ = show_caller_;
    return l;
  }
  static Items copySlice(const Items& items) { return items; }

  std::shared_ptr<int32_t> threshold_;
  int32_t level_ = 0;
  std::string prefix_;
  Items values_;
  int call_depth_ = 0;
  bool show_caller_ = false;  // no caller is ever shown; kept for derived loggers
};

#undef VUSK_LOG_FORMATTED

// Made when the process starts, so that a bad QEL_CLI_LOG_LEVEL is reported
// on every run, not only when something logs.
const Logger package_logger = NewLogger();

}  // namespace

// Each call reads the environment again and gets its own threshold cell, so loggers made by
// separate calls do not share it.
Logger NewLogger() { return std::make_shared<logger>(std::make_shared<int32_t>(getLogThreshold())); }

void Fatal(const base::Error& err, std::string_view msg, const Items& items) {
  package_logger->Fatal(err, msg, items);
  throw base::ExitRequest{1};  // not reached; the compiler cannot see through the virtual call
}

}  // namespace runtime::log
