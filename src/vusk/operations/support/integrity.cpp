// Whether a downloaded bundle is complete: the collector marks every part it
// could not gather with an entry whose name ends in ".errors.txt".
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "vusk/operations/support/collector.h"

namespace vusk::support {
namespace {

constexpr std::string_view kErrorsSuffix = ".errors.txt";

// The concatenated gzip members of a file, decompressed on demand.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(64 << 10), out_(256 << 10) {}
  ~GzipSource() {
    if (inited_) inflateEnd(&zs_);
  }

  // Checks the first member's header as a gzip reader does before any data.
  base::Result<void> ReadHeader() {
    unsigned char h[10];
    size_t got = 0;
    while (got < sizeof h) {
      ssize_t n = read(fd_, h + got, sizeof h - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read", errno));
      if (n == 0) return base::Fail(got == 0 ? "EOF" : "unexpected EOF", base::ErrorKind::kIO);
      got += static_cast<size_t>(n);
    }
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return base::Fail("gzip: invalid header", base::ErrorKind::kIO);
    std::memcpy(in_.data(), h, sizeof h);
    zs_.next_in = in_.data();
    zs_.avail_in = sizeof h;
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot start the decompressor");
    inited_ = true;
    return {};
  }

  // The next decompressed bytes; an empty view at the end of the last member.
  base::Result<std::string_view> Next() {
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) {
        ssize_t n = read(fd_, in_.data(), in_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::ErrnoError("read", errno));
        if (n == 0) eof_ = true;
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
      }
      if (member_done_) {
        if (zs_.avail_in == 0 && eof_) return std::string_view();
        if (zs_.avail_in == 0) continue;
        inflateReset(&zs_);  // another member follows
        member_done_ = false;
      }
      if (zs_.avail_in == 0 && eof_) return base::Fail("unexpected EOF", base::ErrorKind::kIO);
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = out_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc == Z_BUF_ERROR && produced == 0) {
        continue;  // needs more input
      } else if (rc != Z_OK) {
        return base::Fail(std::string("gzip: ") + (zs_.msg ? zs_.msg : "corrupt input"), base::ErrorKind::kIO);
      }
      if (produced > 0) return std::string_view(reinterpret_cast<const char*>(out_.data()), produced);
    }
  }

 private:
  int fd_;
  z_stream zs_{};
  bool inited_ = false, eof_ = false, member_done_ = false;
  std::vector<unsigned char> in_, out_;
};

la_ssize_t ReadCallback(struct archive* a, void* client, const void** buf) {
  auto* src = static_cast<GzipSource*>(client);
  auto chunk = src->Next();
  if (!chunk) {
    archive_set_error(a, EIO, "%s", chunk.error().Message().c_str());
    return -1;
  }
  *buf = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

base::Result<std::vector<std::string>> ScanTar(GzipSource& src) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  auto fail = [&]() {
    const char* msg = archive_error_string(a.get());
    return base::Fail(std::string("reading tar entry: ") + (msg ? msg : "unknown error"), base::ErrorKind::kIO);
  };
  if (archive_read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) return fail();
  std::vector<std::string> names;
  for (;;) {
    struct archive_entry* entry;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail();
    const char* name = archive_entry_pathname(entry);
    std::string_view n = name ? name : "";
    if (n.ends_with(kErrorsSuffix)) names.emplace_back(n);
  }
  return names;
}

}  // namespace

base::Result<std::vector<std::string>> findPartialErrorFiles(const std::string& bundlePath) {
  int fd = open(bundlePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::Error::Wrap(base::ErrnoError("open " + bundlePath, errno),
                                        "opening support bundle " + bundlePath));
  base::Result<std::vector<std::string>> result;
  {
    GzipSource src(fd);
    if (auto h = src.ReadHeader(); !h) {
      result = base::Fail(base::Error::Wrap(h.error(), "reading gzip header from " + bundlePath));
    } else {
      result = ScanTar(src);
    }
  }
  if (close(fd) != 0) {
    base::Error closing = base::ErrnoError("close " + bundlePath, errno);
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
  for (const auto& n : *names) err << "    - " << n << "\n";
  err << std::flush;
  return 1;
}

}  // namespace vusk::support
