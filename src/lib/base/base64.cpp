/*
 * Encodes and decodes base64 with the standard alphabet and "=" padding. Encoding packs each 3
 * input bytes into a 24-bit number and emits four 6-bit table indices. Decoding reverses that one
 * 4-character group at a time.
 */
#include "lib/base/base64.h"

#include <cstdint>

namespace base {

std::string Base64Encode(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Full 3-byte groups only; the 1 or 2 leftover bytes are padded below.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTable[(n >> 18) & 63];
    out += kTable[(n >> 12) & 63];
    out += kTable[(n >> 6) & 63];
    out += kTable[n & 63];
  }
  // One leftover byte gives two characters and "==". For "M" (0x4D), the indices are 19 and 16,
  // giving "TQ==".
  if (i + 1 == in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out += kTable[(n >> 18) & 63];
    out += kTable[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kTable[(n >> 18) & 63];
    out += kTable[(n >> 12) & 63];
    out += kTable[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded input is accepted. An empty input decodes to an empty string.
  if (in.size() % 4 != 0) return Fail("illegal base64 data: length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int a = val(in[i]), b = val(in[i + 1]);
    bool last = i + 4 == in.size();
    // -2 marks "=", which is accepted only in the last group. Anywhere else "=" maps to -1 and is
    // refused.
    int c = (last && in[i + 2] == '=') ? -2 : val(in[i + 2]);
    int d = (last && in[i + 3] == '=') ? -2 : val(in[i + 3]);
    // "=" may stand in the last place alone or the last two, never in the third place alone. The
    // byte reported is the start of the bad group.
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2))
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    uint32_t n = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each "=" drops one output byte: "TQ==" gives one byte and "TWE=" gives two.
    if (c >= 0) out += static_cast<char>((n >> 8) & 0xFF);
    if (d >= 0) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace base
