// Routing of finished entries: console streams, log file, audit file.
#include <fcntl.h>

#include <atomic>
#include <iostream>
#include <string>

#include "lib/base/exit.h"
#include "lib/base/file.h"
#include "runtime/log/log.h"

namespace runtime::log {
namespace {

// Entries at this level and above are too chatty for the audit trail.
constexpr int32_t kAuditLevelLimit = 9;

// Process-wide: raised by any writer's SetVerbosity, never lowered.
std::atomic<int32_t> max_verbosity{4};

// Flushes after every write so that an entry appears at once, even when it is interleaved with
// other output on the same stream.
void WriteAll(std::ostream& out, std::string_view data) {
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
}

class writer final : public Writer {
 public:
  void QuietMode(bool quiet) override { quiet_ = quiet; }
  void SetAuditLog(std::string path) override { audit_file_ = std::move(path); }
  void SetFile(std::string path) override { log_file_ = std::move(path); }
  void SetStderr(std::ostream* stream) override { stderr_ = stream; }
  void SetStdout(std::ostream* stream) override { stdout_ = stream; }
  // The compare-exchange loop only ever raises max_verbosity. If another thread stores a larger
  // value first, current reloads, and the loop stops once verbosity no longer exceeds it.
  void SetVerbosity(int32_t verbosity) override {
    verbosity_ = verbosity;
    int32_t current = max_verbosity.load();
    while (verbosity > current && !max_verbosity.compare_exchange_weak(current, verbosity)) {
    }
  }
  void ShowTimestamp(bool show) override { show_timestamp_ = show; }

  base::Result<size_t> Write(std::string_view header, std::string_view line, bool enabled, int32_t level,
                             std::string_view log_type) override {
    std::string full;
    full.reserve(header.size() + line.size());
    full.append(header).append(line);
    // The audit file takes levels below 9 and the log file takes levels up to max_verbosity; both
    // get the header and the line, whatever quiet or enabled say. Example: level 5 with a maximum
    // of 4 reaches the audit file only.
    if (!audit_file_.empty() && level < kAuditLevelLimit) fileWriter(audit_file_, full);
    if (max_verbosity.load() >= level && !log_file_.empty()) fileWriter(log_file_, full);

    bool output = log_type == kLogTypeOutput;
    // Only non-OUTPUT entries can carry the timestamp; OUTPUT lines go to stdout bare, and
    // everything else goes to stderr.
    std::string_view console = show_timestamp_ && !output ? std::string_view(full) : line;
    if (!quiet_ && enabled && !console.empty()) WriteAll(output ? stdoutWriter() : stderrWriter(), console);
    // The console length is returned even when quiet or a disabled entry kept anything from being
    // written.
    return console.size();
  }

 private:
  std::ostream& stdoutWriter() const { return stdout_ ? *stdout_ : std::cout; }
  std::ostream& stderrWriter() const { return stderr_ ? *stderr_ : std::cerr; }

  // Opens, appends and closes on every entry, so that nothing stays open.
  void fileWriter(const std::string& path, std::string_view data) const {
    // Example: "/var/log/qel.log" needs "/var/log", and "/x.log" needs "/"; a name without a slash
    // needs no directory.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : path.substr(0, slash);
      // Owner-only, as the log file itself is.
      if (!base::MkdirAll(dir, 0700)) Die("Unable to create log directory: " + dir);
    }
    // Mode 0600 takes effect only when open creates the file; an existing file keeps its
    // permissions.
    auto fd = base::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) Die(base::Error::Wrap(fd.error(), "open " + path).Message());
    if (auto ok = base::WriteAll(fd->get(), data); !ok) Die(base::Error::Wrap(ok.error(), "write " + path).Message());
  }

  [[noreturn]] void Die(const std::string& message) const {
    WriteAll(stderrWriter(), message);
    throw base::ExitRequest{1};
  }

  std::string log_file_;
  int32_t verbosity_ = 0;
  bool quiet_ = false;
  std::string audit_file_;
  bool show_timestamp_ = false;
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
};

}  // namespace

std::unique_ptr<Writer> NewWriter() { return std::make_unique<writer>(); }

Writer& PackageWriter() {
  // A function-local static, built on first use and shared by every logger that prints.
  static writer package_writer;
  return package_writer;
}

}  // namespace runtime::log
