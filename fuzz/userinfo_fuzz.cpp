// libFuzzer entry: a password in a URL never survives the masking, wherever
// the URL sits in a text and whatever the password or the text around it
// holds ("@", ":", "/", "#", blanks, further URLs).
//
// The input is split at its first three NUL bytes into the text in front,
// the user name, the password and the text behind. The password always
// holds the byte 0x7f, which is taken out of every other part: any 0x7f in
// the masked text is a piece of the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace {

std::string Without(std::string_view s, std::string_view bytes) {
  std::string out;
  for (char c : s)
    if (bytes.find(c) == std::string_view::npos) out += c;
  return out;
}

void Check(const std::string& masked) {
  if (masked.find('\x7f') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    size_t nul = in.find('\0');
    parts[i] = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  parts[3] = in;
  const std::string canary(1, '\x7f');
  const std::string before = Without(parts[0], canary);
  const std::string user = Without(parts[1], canary + ":");  // a user name holds no ':'
  std::string password(parts[2]);
  password.insert(password.size() / 2, canary);
  const std::string after = Without(parts[3], canary);

  const std::string url_user_info = user + ":" + password + "@" + after;
  // Any scheme, or none, in front of the "//"; any text before that.
  Check(http::MaskUserInfo(before + "//" + url_user_info));
  // A proxy address may start with its user information, when no scheme
  // comes first ("http://pw@h" is the user name pw).
  if (!http::StartsWithScheme(url_user_info)) Check(http::MaskProxyUrl(url_user_info));
  return 0;
}
