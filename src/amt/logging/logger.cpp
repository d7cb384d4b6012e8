/*
 * Formats timestamped lines for Logger, hands a logger through a context, and maps the bundle
 * facility's levels onto it. Each adapter's Log picks a threshold and a prefix from the message
 * level. PrintAt drops the message when the adapter's own level is above that threshold. What
 * passes goes through Logger::Print, which stamps the local time, makes the text printable and
 * writes the line under the mutex.
 */
#include "amt/logging/logger.h"

#include <sys/time.h>

#include <ctime>

#include "lib/base/quote.h"

namespace amt::logging {
namespace {

// The context key; its text is what the key is called.
const char contextKey[] = "logger";

// Prints when `adapter` is at most `threshold`. For example, an adapter at level 2 drops trace (0)
// and debug (1) and passes the messages whose thresholds are 2, 3 and 4.
void PrintAt(const LoggerPtr& logger, logLevel adapter, logLevel threshold, std::string_view prefix,
             std::string_view message) {
  if (adapter > threshold) return;
  std::string line(prefix);
  line += message;
  logger->Print(line);
}

}  // namespace

void Logger::Print(std::string_view message) {
  // A logger with no stream, such as the one LoggerFromContext falls back on, returns before any
  // formatting work.
  if (out_ == nullptr) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  // Messages carry text from registries, bundles and the store: none of it
  // may drive the terminal or start a line of its own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Only one trailing line end is dropped, since Print adds its own. The time is read before the
  // lock is taken, so lines from several threads may land out of stamp order.
  std::string line = prefix_ + stamp;
  line += base::Printable(message);
  line += '\n';
  // The lock covers only the write and the flush, which keeps each line whole without holding
  // other threads during formatting.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

LoggerPtr NewLogger(const std::string& name) { return std::make_shared<Logger>(name + ": ", stdout); }

base::Context ContextWithLogger(const base::Context& ctx, LoggerPtr logger) {
  return base::WithValue(ctx, contextKey, std::static_pointer_cast<void>(std::move(logger)));
}

LoggerPtr LoggerFromContext(const base::Context& ctx) {
  if (auto v = ctx.Value(contextKey)) return std::static_pointer_cast<Logger>(v);
  // One shared discarding logger serves every context that carries none. A function-local static
  // is built once, even when the first calls run concurrently.
  static const LoggerPtr discard = std::make_shared<Logger>("", nullptr);
  return discard;
}

void basicBundleLogger::Log(bundle::LogLevel level, std::string_view message) {
  switch (level) {
    // The message level picks the threshold and the prefix; info lines carry no prefix here,
    // unlike in the image-set adapter.
    case bundle::LogLevel::kTrace: return PrintAt(logger_, level_, 0, "TRACE: ", message);
    case bundle::LogLevel::kDebug: return PrintAt(logger_, level_, 1, "DEBUG: ", message);
    case bundle::LogLevel::kInfo: return PrintAt(logger_, level_, 2, "", message);
    case bundle::LogLevel::kError: return PrintAt(logger_, level_, 3, "ERROR: ", message);
    case bundle::LogLevel::kWarn: return PrintAt(logger_, level_, 4, "WARN: ", message);
  }
}

void basicImageSetLogger::Log(bundle::LogLevel level, std::string_view message) {
  switch (level) {
    case bundle::LogLevel::kTrace: return PrintAt(logger_, level_, 0, "TRACE: ", message);
    case bundle::LogLevel::kDebug: return PrintAt(logger_, level_, 1, "DEBUG: ", message);
    case bundle::LogLevel::kInfo: return PrintAt(logger_, level_, 2, "INFO: ", message);
    // The image set reports only progress; anything worse keeps its mark.
    case bundle::LogLevel::kError: return PrintAt(logger_, level_, 3, "ERROR: ", message);
    case bundle::LogLevel::kWarn: return PrintAt(logger_, level_, 4, "WARN: ", message);
  }
}

}  // namespace amt::logging
