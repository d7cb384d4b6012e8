/*
 * Splits and validates references of the form registry/repository[:tag][@digest], checking each
 * part against its own pattern, and every failure wraps ErrInvalidReference. ParseReference cuts
 * the registry at the first slash, then any digest after '@', then any tag after the last colon.
 * Digests also pass CheckDigest, which narrows the pattern to known algorithms and exact lengths.
 */
#include "lib/oci/reference.h"

#include <re2/re2.h>

#include <optional>

#include "lib/base/quote.h"
#include "lib/http/http.h"

namespace oci {
namespace {

const RE2& RepositoryPattern() {
  static const RE2 re("[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*");
  return re;
}

const RE2& TagPattern() {
  // A word character and then up to 127 more word characters, dots or dashes, so a tag is 1 to 128
  // characters long.
  static const RE2 re(R"([\w][\w.-]{0,127})");
  return re;
}

const RE2& DigestPattern() {
  static const RE2 re("[a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+");
  return re;
}

const RE2& RegistryPattern() {
  // Dot-separated host labels or a bracketed IPv6 address, optionally followed by a port of one to
  // five digits.
  static const RE2 re(
      R"((?:[a-zA-Z0-9](?:[a-zA-Z0-9_-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9_-]*[a-zA-Z0-9])?)*|\[[0-9a-fA-F:.]+\])(?::[0-9]{1,5})?)");
  return re;
}

base::Error Invalid(const std::string& what) {
  return base::Error::Wrapped("invalid reference: " + what, ErrInvalidReference());
}

}  // namespace

const base::Error& ErrInvalidReference() {
  static const base::Error e = base::Error::Sentinel("invalid reference");
  return e;
}

bool Reference::HasDigest() const { return CheckDigest(reference).has_value(); }

std::string Reference::String() const {
  std::string out = registry + "/" + repository;
  if (reference.empty()) return out;
  // The separator follows the reference's form: "r.io", "a/b" and "v1" give "r.io/a/b:v1".
  return out + (HasDigest() ? "@" : ":") + reference;
}

base::Result<void> CheckDigest(std::string_view digest) {
  if (!RE2::FullMatch(digest, DigestPattern())) return base::Fail("invalid checksum digest format");
  auto colon = digest.find(':');
  std::string_view alg = digest.substr(0, colon), hex = digest.substr(colon + 1);
  // The pattern accepts any algorithm name and uppercase hex; only sha256 with 64 and sha512 with
  // 128 lowercase hex digits pass here.
  size_t want = 0;
  if (alg == "sha256") {
    want = 64;
  } else if (alg == "sha512") {
    want = 128;
  } else {
    return base::Fail("unsupported digest algorithm");
  }
  if (hex.size() != want) return base::Fail("invalid checksum digest length");
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::Fail("invalid checksum digest format");
  }
  return {};
}

base::Result<void> ValidateRegistry(std::string_view registry) {
  // A registry written with user information ("user:password@host") holds a
  // password that no error may show.
  if (!RE2::FullMatch(registry, RegistryPattern()))
    return base::Fail(Invalid("invalid registry " + base::Quote(http::MaskProxyUrl(registry))));
  return {};
}

base::Result<void> ValidateRepository(std::string_view repository) {
  if (!RE2::FullMatch(repository, RepositoryPattern())) {
    return base::Fail(Invalid("invalid repository " + base::Quote(repository)));
  }
  return {};
}

base::Result<void> ValidateTag(std::string_view tag) {
  if (!RE2::FullMatch(tag, TagPattern())) return base::Fail(Invalid("invalid tag " + base::Quote(tag)));
  return {};
}

base::Result<void> ValidateDigest(std::string_view digest) {
  auto ok = CheckDigest(digest);
  if (!ok) return base::Fail(Invalid("invalid digest " + base::Quote(digest) + ": " + ok.error().Message()));
  return {};
}

base::Result<Reference> ParseReference(std::string_view text) {
  auto slash = text.find('/');
  // A colon in the registry, as in "host:5000/a", stays with the registry because the cut comes
  // before any tag search.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return base::Fail(Invalid("missing registry or repository"));
  }
  Reference ref;
  ref.registry = std::string(text.substr(0, slash));
  std::string_view rest = text.substr(slash + 1);
  std::optional<std::string_view> tag, digest;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    digest = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  auto colon = rest.rfind(':');
  // A colon followed by a slash is not a tag separator; it stays in the repository, which then
  // fails its pattern.
  if (colon != std::string_view::npos && rest.find('/', colon) == std::string_view::npos) {
    tag = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  ref.repository = std::string(rest);
  if (auto ok = ValidateRegistry(ref.registry); !ok) return base::Fail(ok.error());
  if (auto ok = ValidateRepository(ref.repository); !ok) return base::Fail(ok.error());
  if (tag) {
    if (auto ok = ValidateTag(*tag); !ok) return base::Fail(ok.error());
    ref.reference = std::string(*tag);
  }
  // When both are given, as in "a:v1@sha256:…", the digest overwrites the tag as the kept
  // reference.
  if (digest) {
    if (auto ok = ValidateDigest(*digest); !ok) return base::Fail(ok.error());
    ref.reference = std::string(*digest);
  }
  return ref;
}

}  // namespace oci
