// Progress of pushes and pulls: targets that give every blob passing through
// them a bar on one shared display, and the spinner shown while a transfer
// is prepared.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "lib/oci/copy.h"
#include "lib/oci/target.h"
#include "lib/term/progress.h"

namespace vusk::operations::models {

class progressTracker {
 public:
  explicit progressTracker(term::DisplayOptions options) : p(std::make_shared<term::Progress>(options)) {}
  // Returns once every bar has ended and the display has shut down. Bars of
  // failed transfers are aborted by their readers, so this never hangs.
  void stopReporting() { p->Wait(); }

  std::shared_ptr<term::Progress> p;
};

std::shared_ptr<term::Bar> newBar(const oci::Descriptor& desc, term::Progress& p);

// A destination whose pushes draw bars; the rest passes through.
class trackedTarget : public oci::Target, public oci::ReferencePusher, public progressTracker {
 public:
  trackedTarget(oci::Target& target, term::DisplayOptions options) : progressTracker(options), target_(target) {}

  base::Result<oci::Descriptor> Resolve(const base::Context& ctx, const std::string& reference) override {
    return target_.Resolve(ctx, reference);
  }
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context& ctx, const oci::Descriptor& desc) override {
    return target_.Fetch(ctx, desc);
  }
  base::Result<bool> Exists(const base::Context& ctx, const oci::Descriptor& desc) override {
    return target_.Exists(ctx, desc);
  }
  base::Result<void> Tag(const base::Context& ctx, const oci::Descriptor& desc, const std::string& reference) override {
    return target_.Tag(ctx, desc, reference);
  }
  base::Result<void> Push(const base::Context& ctx, const oci::Descriptor& desc, oci::ReadStream& content) override;
  base::Result<void> PushManifestAs(const base::Context& ctx, const oci::Descriptor& desc, std::string_view bytes,
                                    const std::string& reference) override;

 private:
  oci::Target& target_;
};

// A source whose fetches draw bars; the rest passes through.
class trackedSource : public oci::ReadOnlyTarget, public progressTracker {
 public:
  trackedSource(oci::ReadOnlyTarget& source, term::DisplayOptions options)
      : progressTracker(options), source_(source) {}

  base::Result<oci::Descriptor> Resolve(const base::Context& ctx, const std::string& reference) override {
    return source_.Resolve(ctx, reference);
  }
  base::Result<bool> Exists(const base::Context& ctx, const oci::Descriptor& desc) override {
    return source_.Exists(ctx, desc);
  }
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context& ctx, const oci::Descriptor& desc) override;

 private:
  oci::ReadOnlyTarget& source_;
};

std::unique_ptr<trackedTarget> newTrackedTarget(oci::Target& target, std::ostream& out);
std::unique_ptr<trackedSource> newTrackedSource(oci::ReadOnlyTarget& source, std::ostream& out);

class spinner {
 public:
  spinner(const std::string& message, term::DisplayOptions options) : bar(message, options) {}
  // A second stop does nothing.
  void stop() { bar.Stop(); }

  term::Spinner bar;
};

// On standard output unless `out` is given.
std::unique_ptr<spinner> newSpinner(const std::string& message, std::ostream* out = nullptr);

}  // namespace vusk::operations::models
