#include "lib/oci/target.h"

#include <algorithm>
#include <cstring>

namespace oci {

base::Result<size_t> StringReadStream::Read(char* buf, size_t size) {
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace oci
