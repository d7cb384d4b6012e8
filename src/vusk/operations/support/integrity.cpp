// Whether a downloaded bundle is complete: the collector marks every part it
// could not gather with an entry whose name ends in ".errors.txt".
#include <vector>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "vusk/operations/support/collector.h"

namespace vusk::support {
namespace {

constexpr std::string_view kErrorsSuffix = ".errors.txt";

// Every entry to the end of the archive and the gzip stream to its last
// trailer: a bundle cut anywhere is not complete.
base::Result<std::vector<std::string>> ScanTar(archive::GzipReader& gz) {
  archive::TarReader tar(gz);
  std::vector<std::string> names;
  for (;;) {
    auto entry = tar.Next();
    if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "reading tar entry"));
    if (!*entry) break;
    if ((*entry)->name.ends_with(kErrorsSuffix)) names.push_back((*entry)->name);
  }
  if (auto ok = archive::Drain(gz); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "reading tar entry"));
  }
  return names;
}

}  // namespace

base::Result<std::vector<std::string>> findPartialErrorFiles(const std::string& bundlePath) {
  auto fd = base::OpenFile(bundlePath);
  if (!fd) return base::Fail(base::Error::Wrap(fd.error(), "opening support bundle " + bundlePath));
  base::Result<std::vector<std::string>> result;
  {
    archive::FileReader file(fd->get());
    archive::GzipReader gz(file);
    if (auto h = gz.ReadHeader(); !h) {
      result = base::Fail(base::Error::Wrap(h.error(), "reading gzip header from " + bundlePath));
    } else {
      result = ScanTar(gz);
    }
  }
  if (auto closed = fd->Close(); !closed) {
    base::Error closing = base::Error::Wrap(closed.error(), "close " + bundlePath);
    if (result) return base::Fail(closing);
    return base::Fail(base::Error::Wrapped(result.error().Message() + "\n" + closing.Message(), result.error()));
  }
  return result;
}

int reportBundleIntegrity(std::ostream& out, std::ostream& err, const std::string& bundlePath) {
  out << "Verifying support bundle integrity...\n" << std::flush;
  auto names = findPartialErrorFiles(bundlePath);
  if (!names) {
    err << "\u26a0\ufe0f Warning: Failed to verify support bundle integrity: " << names.error().Message() << "\n"
        << std::flush;
    return 2;
  }
  if (names->empty()) return 0;
  err << "\u26a0\ufe0f Note: Some diagnostic data may be missing.\n"
      << "  See the following files inside the bundle for details:\n";
  for (const auto& n : *names) err << "    - " << base::Printable(n) << "\n";
  err << std::flush;
  return 1;
}

}  // namespace vusk::support
