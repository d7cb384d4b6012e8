/*
 * Implements the in-memory stream and the bounded whole-stream read used for manifests and
 * configs.
 */
#include "lib/oci/target.h"

#include <algorithm>
#include <cstring>

namespace oci {

base::Result<size_t> StringReadStream::Read(char* buf, size_t size) {
  // Once every byte has been handed out, further reads return 0, which marks the end.
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::string> ReadAllLimited(ReadStream& in, int64_t limit) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    // The cap is checked after each append, so exactly `limit` bytes pass and one byte more fails.
    if (static_cast<int64_t>(out.size()) > limit) {
      return base::Fail("content larger than " + std::to_string(limit) + " bytes");
    }
  }
}

}  // namespace oci
