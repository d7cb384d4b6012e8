// libFuzzer entry: the input as a gzip stream holding a tar, and as a bare tar.
// Built by fuzz/run, never by the project's build.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"

namespace {

void Walk(archive::Reader& in) {
  archive::TarReader tar(in);
  for (int i = 0; i < 10000; ++i) {
    auto e = tar.Next();
    if (!e || !*e) return;
    if ((*e)->size <= (1 << 16)) (void)archive::ReadEntryContent(tar, **e, 1 << 16);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    archive::StringReader in(bytes);
    Walk(in);
  }
  archive::StringReader in(bytes);
  archive::GzipReader gz(in);
  Walk(gz);
  (void)archive::Drain(gz);
  return 0;
}
