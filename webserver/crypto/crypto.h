// The agent's side of the crypto module (cryptoapi.h): finding and loading
// it on first use, and the few primitives that need no library at all
// (randomness, constant-time comparison).
//
// The module lives beside the program in the build tree and in the install's
// library folder (EK_CRYPTO_RELDIR from the program's folder) once installed.
// A load that fails is reported once and is never retried: everything that
// needs the module then fails closed (no TLS, no Digest or session login).
#pragma once

#include <cstddef>

#include "crypto/cryptoapi.h"

namespace ekcrypto_detail {
extern const ekCryptoApi *loaded;
}

// The module's table, loading it on the first call; null when it cannot be.
const ekCryptoApi *cryptoLoad();
inline const ekCryptoApi *cryptoApi()
{
    return ekcrypto_detail::loaded != nullptr ? ekcrypto_detail::loaded : cryptoLoad();
}
// Whether the module is loaded now (nothing is loaded by asking).
bool cryptoIsLoaded();

// Where the module is, into buf; false when it is in neither place (buf
// then names the last place looked at). Checked at start-up, loading nothing.
bool cryptoFind(char *buf, size_t size);

// SHA-256 of n parts one after another; false when the module is missing.
bool cryptoSha256(const void *const *parts, const size_t *lens, int n,
                  unsigned char (&out)[EK_SHA256_LEN]);

// len bytes from the kernel's random source; false when it gives none.
bool cryptoRandom(void *buf, size_t len);
// Whether a and b (n bytes each) are equal, in time that does not depend
// on where they differ.
bool cryptoEqual(const void *a, const void *b, size_t n);
