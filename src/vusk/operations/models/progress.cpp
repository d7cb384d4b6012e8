/*
 * Ties transfers to one shared progress display. trackedTarget and trackedSource wrap each blob
 * stream in a countingReader that advances a bar made from the blob's descriptor. A manifest
 * pushed through a reference-aware target instead gets a bar filled in one step. A reader aborts
 * its bar on a read error and again when it is destroyed, so the tracker's wait is not left on an
 * open bar.
 */
#include "vusk/operations/models/progress.h"

#include <unistd.h>

#include <iostream>

#include "lib/oci/types.h"

namespace vusk::operations::models {
namespace {

// Standard output gets the library's own stdout options; any other stream gets default options
// pointed at it.
term::DisplayOptions DisplayOn(std::ostream& out) {
  if (&out == &std::cout) return term::StdoutDisplay();
  term::DisplayOptions o;
  o.out = &out;
  return o;
}

// Adds every read to a bar; a transfer that ends unfinished aborts it, so
// that waiting for the display never hangs.
class countingReader : public oci::ReadStream {
 public:
  countingReader(oci::ReadStream& inner, std::shared_ptr<term::Bar> bar) : inner_(&inner), bar_(std::move(bar)) {}
  countingReader(std::unique_ptr<oci::ReadStream> inner, std::shared_ptr<term::Bar> bar)
      : owned_(std::move(inner)), inner_(owned_.get()), bar_(std::move(bar)) {}
  // Aborting on destruction also covers transfers stopped early without any read error.
  ~countingReader() override { bar_->Abort(); }
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = inner_->Read(buf, size);
    // A failed read aborts the bar at once; a zero-byte read leaves it untouched.
    if (!n) {
      bar_->Abort();
    } else if (*n > 0) {
      bar_->Advance(static_cast<int64_t>(*n));
    }
    return n;
  }
  // Verification is forwarded, so wrapping a stream does not hide what it was checked against.
  const oci::Descriptor* VerifiedAgainst() const override { return inner_->VerifiedAgainst(); }

 private:
  std::unique_ptr<oci::ReadStream> owned_;
  oci::ReadStream* inner_;
  std::shared_ptr<term::Bar> bar_;
};

}  // namespace

// The bar is titled by the title annotation, empty when there is none, and sized by the
// descriptor's size.
std::shared_ptr<term::Bar> newBar(const oci::Descriptor& desc, term::Progress& p) {
  std::string title;
  if (auto it = desc.annotations.find(oci::kAnnotationTitle); it != desc.annotations.end()) title = it->second;
  return p.AddBlobBar(title, desc.digest, desc.size);
}

base::Result<void> trackedTarget::Push(const base::Context& ctx, const oci::Descriptor& desc,
                                       oci::ReadStream& content) {
  // The wrapper lives only for this call, so its destructor runs when the push returns.
  countingReader counted(content, newBar(desc, *p));
  return target_.Push(ctx, desc, counted);
}

base::Result<void> trackedTarget::PushManifestAs(const base::Context& ctx, const oci::Descriptor& desc,
                                                 std::string_view bytes, const std::string& reference) {
  auto* rp = dynamic_cast<oci::ReferencePusher*>(&target_);
  // Without a reference pusher, the manifest is pushed as an ordinary blob and tagged afterwards.
  // No tag is needed when the reference is the digest itself.
  if (!rp) {
    oci::StringReadStream in{std::string(bytes)};
    if (auto ok = Push(ctx, desc, in); !ok) return ok;
    return reference == desc.digest ? base::Result<void>{} : target_.Tag(ctx, desc, reference);
  }
  // The manifest goes in one call, so its bar jumps from empty to full on success.
  auto bar = newBar(desc, *p);
  auto ok = rp->PushManifestAs(ctx, desc, bytes, reference);
  if (ok) {
    bar->Advance(static_cast<int64_t>(bytes.size()));
    bar->Complete();
  } else {
    bar->Abort();
  }
  return ok;
}

base::Result<std::unique_ptr<oci::ReadStream>> trackedSource::Fetch(const base::Context& ctx,
                                                                    const oci::Descriptor& desc) {
  auto in = source_.Fetch(ctx, desc);
  if (!in) return base::Fail(in.error());
  // The returned stream owns the reader, so the bar stays open as long as the caller keeps the
  // stream.
  return std::unique_ptr<oci::ReadStream>(std::make_unique<countingReader>(std::move(*in), newBar(desc, *p)));
}

std::unique_ptr<trackedTarget> newTrackedTarget(oci::Target& target, std::ostream& out) {
  return std::make_unique<trackedTarget>(target, DisplayOn(out));
}

std::unique_ptr<trackedSource> newTrackedSource(oci::ReadOnlyTarget& source, std::ostream& out) {
  return std::make_unique<trackedSource>(source, DisplayOn(out));
}

std::unique_ptr<spinner> newSpinner(const std::string& message, std::ostream* out) {
  // A null stream means standard output.
  return std::make_unique<spinner>(message, out ? DisplayOn(*out) : term::StdoutDisplay());
}

}  // namespace vusk::operations::models
