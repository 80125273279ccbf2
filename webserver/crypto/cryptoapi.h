// What the crypto module (webagent-crypto.so, the one part of the agent
// linked to libssl and libcrypto) offers: one table of plain C functions,
// fetched by the symbol EK_CRYPTO_ENTRY. No C++ types and no exceptions
// cross it, so the module and the agent need share nothing but this file.
// Contexts and sessions are opaque pointers the module made.
#pragma once

#include <stddef.h>
#include <sys/types.h>

extern "C" {

// Bumped whenever the table changes; the agent refuses another.
#define EK_CRYPTO_ABI 2
#define EK_CRYPTO_ENTRY "ekCryptoModule"
#define EK_CRYPTO_FILE "webagent-crypto.so"
#define EK_SHA256_LEN 32

// What one TLS read or write step came to.
enum ekTlsStep {
    EK_TLS_OK = 0,         // *n bytes moved
    EK_TLS_CLOSED = 1,     // close_notify: the end of input
    EK_TLS_WANT_READ = 2,  // nothing to do until the socket is readable
    EK_TLS_WANT_WRITE = 3, // nothing to do until the socket is writable
    EK_TLS_SYSCALL = 4,    // the socket failed (errno as the call left it)
    EK_TLS_FAILED = 5      // not TLS, a refused protocol or suite, a bad record
};

// Why certificate files could not be used.
enum ekTlsFiles {
    EK_FILES_OK = 0,
    EK_FILES_BAD_CERT = 1, // no certificate chain in the file
    EK_FILES_BAD_KEY = 2,  // no private key in the file
    EK_FILES_MISMATCH = 3  // the key is not the certificate's
};

// Why the agent's own certificate could not be made.
enum ekTlsOwn {
    EK_OWN_OK = 0,
    EK_OWN_MAKE = 1, // making the key or certificate failed (errorText says why)
    EK_OWN_STORE = 2 // writing a file failed (errno)
};

struct ekCryptoApi {
    int abi; // EK_CRYPTO_ABI

    // SHA-256 of the n parts one after another, into out; 1, or 0.
    int (*sha256)(const void *const *parts, const size_t *lens, int n, unsigned char *out);
    // An HMAC-SHA256 key set up once, the MAC of n parts under it (null / 0
    // on failure), and the key's end.
    void *(*hmacNew)(const void *key, size_t keyLen);
    int (*hmac)(void *key, const void *const *parts, const size_t *lens, int n,
                unsigned char *out);
    void (*hmacFree)(void *key);
    // The text of the library's last error, then forgotten ("" when none).
    void (*errorText)(char *buf, size_t size);

    // A server context with the agent's settings, kernel TLS offered when
    // kernelTls; null on failure.
    void *(*tlsNewContext)(int kernelTls);
    void (*tlsFreeContext)(void *ctx);
    // A certificate chain and its key into ctx: an ekTlsFiles.
    int (*tlsUseFiles)(void *ctx, const char *certFile, const char *keyFile);
    // Whether the agent's own certificate is readable and not expired.
    int (*tlsOwnCurrent)(const char *certFile, const char *keyFile);
    // Makes a key and a self-signed certificate naming host, the loopback
    // names and address (may be null), written safely: an ekTlsOwn.
    int (*tlsMakeOwn)(const char *certFile, const char *keyFile, const char *host,
                      const char *address);
    // SHA-256 of ctx's certificate into out; 1, or 0.
    int (*tlsFingerprint)(void *ctx, unsigned char *out);

    // A server session on the connected socket fd; null on failure.
    void *(*tlsNewSession)(void *ctx, int fd);
    // One non-blocking read or write: an ekTlsStep, bytes in *n.
    int (*tlsRead)(void *s, char *buf, int size, int *n);
    int (*tlsWrite)(void *s, const char *buf, int len, int *n);
    // Bytes of a record already decrypted and not yet read.
    int (*tlsPending)(void *s);
    // Whether the kernel sends this session's records, and a sendfile
    // through it: EK_TLS_OK, EK_TLS_WANT_WRITE or EK_TLS_FAILED.
    int (*tlsKernelSends)(void *s);
    int (*tlsSendFile)(void *s, int fd, off_t offset, size_t count, long *n);
    // Frees the session, one try at close_notify first when notify.
    void (*tlsFreeSession)(void *s, int notify);
};

const ekCryptoApi *ekCryptoModule(void);
}
