// OCI references: "<registry>/<repository>[:<tag>|@<digest>]", with the
// registry a host name or address and an optional port.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace oci {

// The sentinel every reference parse failure wraps.
const base::Error& ErrInvalidReference();

struct Reference {
  std::string registry;
  std::string repository;
  std::string reference;  // a tag, a digest, or empty

  // registry/repository, then "@digest", ":tag" or nothing.
  std::string String() const;
  bool HasDigest() const;
};

base::Result<Reference> ParseReference(std::string_view text);

// Each gives an error wrapping ErrInvalidReference when the text is not valid.
base::Result<void> ValidateRegistry(std::string_view registry);
base::Result<void> ValidateRepository(std::string_view repository);
base::Result<void> ValidateTag(std::string_view tag);
base::Result<void> ValidateDigest(std::string_view digest);

// The digest's own checks, without the reference wrapping: "invalid checksum
// digest format", "unsupported digest algorithm", "invalid checksum digest length".
base::Result<void> CheckDigest(std::string_view digest);

}  // namespace oci
