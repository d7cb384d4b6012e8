#include "lib/crypto/fips.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace crypto {

bool FipsEnabled(bool switched_off) {
  if (switched_off) return false;
  // With a FIPS provider on the system, its state decides.
  if (OSSL_PROVIDER_available(nullptr, "fips")) return EVP_default_properties_is_fips_enabled(nullptr) == 1;
  return true;
}

int MinTlsVersion() { return TLS1_2_VERSION; }

}  // namespace crypto
