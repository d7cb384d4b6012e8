// The line logger of the mirroring commands and the adapters that bring the
// bundle facility's messages to it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/bundle/bundle.h"

namespace amt::logging {

// Writes "<prefix>YYYY/MM/DD HH:MM:SS.uuuuuu <message>" lines, each whole even
// when several threads log at once.
class Logger {
 public:
  // A null `out` discards everything.
  Logger(std::string prefix, std::FILE* out) : prefix_(std::move(prefix)), out_(out) {}
  void Print(std::string_view message);

 private:
  std::string prefix_;
  std::FILE* out_;
  std::mutex mu_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The command's logger on standard output, prefixed "<name>: ".
LoggerPtr NewLogger(const std::string& name);

base::Context ContextWithLogger(const base::Context& ctx, LoggerPtr logger);
// The logger the context carries, or one that discards everything.
LoggerPtr LoggerFromContext(const base::Context& ctx);

using logLevel = int;

// The facility's bundle messages: "TRACE: " (0), "DEBUG: " (1), plain (2),
// "ERROR: " (3), "WARN: " (4), printed when the adapter's level is at most
// the message's.
class basicBundleLogger : public bundle::Logger {
 public:
  basicBundleLogger(LoggerPtr logger, logLevel level) : logger_(std::move(logger)), level_(level) {}
  void Log(bundle::LogLevel level, std::string_view message) override;

 private:
  LoggerPtr logger_;
  logLevel level_;
};

// The facility's image-set progress: "TRACE: " (0), "DEBUG: " (1), "INFO: " (2).
class basicImageSetLogger : public bundle::Logger {
 public:
  basicImageSetLogger(LoggerPtr logger, logLevel level) : logger_(std::move(logger)), level_(level) {}
  void Log(bundle::LogLevel level, std::string_view message) override;

 private:
  LoggerPtr logger_;
  logLevel level_;
};

}  // namespace amt::logging
