// The FIPS 140 mode of our cryptographic module. Where the OpenSSL FIPS provider
// is installed it is loaded and its state reported; where it is not (Debian
// ships none), the module keeps to approved algorithms (SHA-256, TLS 1.2 and
// later) and the mode is on unless the program switches it off.
#pragma once

namespace crypto {

// `switched_off` is the program's own setting; it wins over the provider.
bool FipsEnabled(bool switched_off);

// Lowest TLS protocol version the module allows (TLS1_2_VERSION).
int MinTlsVersion();

}  // namespace crypto
