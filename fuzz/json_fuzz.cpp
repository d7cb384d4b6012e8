// libFuzzer entry: whatever parses can be written, and what is written parses
// again to the same text (once written: -0 reads back as the integer 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto once = json::Parse(json::Marshal(*v));
  if (!once) std::abort();
  std::string text = json::Marshal(*once);
  auto again = json::Parse(text);
  if (!again || json::Marshal(*again) != text) std::abort();
  (void)json::MarshalIndent(*v, "", "  ");
  (void)v->AsInt64();
  return 0;
}
