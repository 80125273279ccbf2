// The crypto module: everything of the agent that calls OpenSSL, behind the
// table of cryptoapi.h. The agent loads it only when something needs it (a
// TLS port, a hash of a Digest nonce, a session token, a long password), so
// an agent that serves plain HTTP never maps libssl or libcrypto.
//
// What it does not do: choose when to load, report, or decide anything of
// policy; it answers with codes, and the agent words them.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "crypto/cryptoapi.h"

namespace {

// ---- Hashes -----------------------------------------------------------------

// Fetched once: an implicit fetch on every use costs more than hashing a
// few short texts.
const EVP_MD *sha256Md()
{
    static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
}

int sha256(const void *const *parts, const size_t *lens, int n, unsigned char *out)
{
    // One context for the process, reset by each use.
    static EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int outLen = 0;
    bool ok = ctx != nullptr && sha256Md() != nullptr &&
              EVP_DigestInit_ex(ctx, sha256Md(), nullptr) == 1;
    for (int i = 0; ok && i < n; i++)
        ok = EVP_DigestUpdate(ctx, parts[i], lens[i]) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &outLen) == 1 && outLen == EK_SHA256_LEN;
    if (!ok)
        ERR_clear_error();
    return ok ? 1 : 0;
}

// The key's context is set up once; each MAC copies it, which spares the
// fetch and key set-up of a one-shot HMAC.
void *hmacNew(const void *key, size_t keyLen)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA2-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c != nullptr &&
        EVP_MAC_init(c, static_cast<const unsigned char *>(key), keyLen, params) != 1) {
        EVP_MAC_CTX_free(c);
        c = nullptr;
    }
    if (c == nullptr)
        ERR_clear_error();
    return c;
}

int hmac(void *key, const void *const *parts, const size_t *lens, int n, unsigned char *out)
{
    EVP_MAC_CTX *ctx = key != nullptr ? EVP_MAC_CTX_dup(static_cast<EVP_MAC_CTX *>(key)) : nullptr;
    bool ok = ctx != nullptr;
    for (int i = 0; ok && i < n; i++)
        ok = EVP_MAC_update(ctx, static_cast<const unsigned char *>(parts[i]), lens[i]) == 1;
    size_t macLen = 0;
    ok = ok && EVP_MAC_final(ctx, out, &macLen, EK_SHA256_LEN) == 1 && macLen == EK_SHA256_LEN;
    EVP_MAC_CTX_free(ctx);
    if (!ok)
        ERR_clear_error();
    return ok ? 1 : 0;
}

void hmacFree(void *key)
{
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX *>(key));
}

void errorText(char *buf, size_t size)
{
    unsigned long e = ERR_peek_last_error();
    if (size > 0)
        buf[0] = '\0';
    if (e != 0 && size > 0)
        ERR_error_string_n(e, buf, size);
    ERR_clear_error();
}

// ---- The context --------------------------------------------------------------

// TLS 1.2 suites: ephemeral key exchange and AEAD only. TLS 1.3's own
// suites are all of that kind; its defaults stand.
constexpr const char *TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *TLS_GROUPS = "X25519:P-256:P-384";
// Sessions kept for resumption; each costs about a kilobyte.
constexpr long SESSION_CACHE = 4096;
constexpr unsigned char SESSION_CONTEXT[] = "webagent";

void *tlsNewContext(int kernelTls)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, TLS12_SUITES) == 1 &&
              SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) == 1 &&
              SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // No compression, no renegotiation; a client that ends without
    // close_notify simply ends its input, as over plain TCP. Kernel TLS is
    // taken where the kernel offers it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 (kernelTls ? SSL_OP_ENABLE_KTLS : 0));
    // The output queue hands its head to SSL_write and may move or grow it
    // before a refused write is retried.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, SESSION_CACHE);
    // One connection carries one request: one ticket is all it can use.
    SSL_CTX_set_num_tickets(ctx, 1);
    return ctx;
}

void tlsFreeContext(void *ctx)
{
    // Sessions still open hold their own reference to the context.
    SSL_CTX_free(static_cast<SSL_CTX *>(ctx));
}

// ---- Certificates -------------------------------------------------------------

constexpr long OWN_VALID_DAYS = 5 * 365;

EVP_PKEY *readKey(const char *file)
{
    BIO *in = BIO_new_file(file, "r");
    if (in == nullptr)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return key;
}

int tlsUseFiles(void *vctx, const char *certFile, const char *keyFile)
{
    SSL_CTX *ctx = static_cast<SSL_CTX *>(vctx);
    int rc = EK_FILES_OK;
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1) {
        rc = EK_FILES_BAD_CERT;
    } else if (EVP_PKEY *key = readKey(keyFile); key == nullptr) {
        rc = EK_FILES_BAD_KEY;
    } else {
        int used = SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
        if (used != 1 || SSL_CTX_check_private_key(ctx) != 1)
            rc = EK_FILES_MISMATCH;
    }
    ERR_clear_error();
    return rc;
}

bool addName(GENERAL_NAMES *names, const char *text)
{
    GENERAL_NAME *gn = GENERAL_NAME_new();
    if (gn == nullptr)
        return false;
    unsigned char ip[16];
    int ipLen = 0;
    if (inet_pton(AF_INET, text, ip) == 1)
        ipLen = 4;
    else if (inet_pton(AF_INET6, text, ip) == 1)
        ipLen = 16;
    ASN1_STRING *value = ASN1_STRING_type_new(ipLen > 0 ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    const unsigned char *data = ipLen > 0 ? ip : reinterpret_cast<const unsigned char *>(text);
    int len = ipLen > 0 ? ipLen : static_cast<int>(std::strlen(text));
    if (value == nullptr || ASN1_STRING_set(value, data, len) != 1) {
        ASN1_STRING_free(value);
        GENERAL_NAME_free(gn);
        return false;
    }
    GENERAL_NAME_set0_value(gn, ipLen > 0 ? GEN_IPADD : GEN_DNS, value);
    if (sk_GENERAL_NAME_push(names, gn) <= 0) {
        GENERAL_NAME_free(gn);
        return false;
    }
    return true;
}

bool addExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX v3 {};
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A self-signed certificate for key, naming host and the usual loopback
// names (and address, when given).
X509 *makeCertificate(EVP_PKEY *key, const char *host, const char *address)
{
    X509 *cert = X509_new();
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    BIGNUM *serial = BN_new();
    unsigned char random[16];
    bool ok = cert != nullptr && names != nullptr && serial != nullptr &&
              RAND_bytes(random, sizeof random) == 1;
    if (ok) {
        random[0] &= 0x7F; // a positive serial number
        ok = BN_bin2bn(random, sizeof random, serial) != nullptr &&
             BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr &&
             X509_set_version(cert, X509_VERSION_3) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
             X509_time_adj_ex(X509_getm_notAfter(cert), OWN_VALID_DAYS, 0, nullptr) != nullptr &&
             X509_set_pubkey(cert, key) == 1;
    }
    if (ok) {
        // The common name holds at most 64 characters; the names that
        // count are the subjectAltName's.
        char cn[65];
        std::snprintf(cn, sizeof cn, "%s", *host != '\0' ? host : "localhost");
        X509_NAME *subject = X509_get_subject_name(cert);
        ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(cn), -1, -1,
                                        0) == 1 &&
             X509_set_issuer_name(cert, subject) == 1;
    }
    const char *fixed[] = {"localhost", "127.0.0.1", "::1"};
    if (ok && *host != '\0' && std::strcmp(host, "localhost") != 0)
        ok = addName(names, host);
    for (const char *name : fixed) {
        if (ok)
            ok = addName(names, name);
    }
    if (ok && address != nullptr && *address != '\0') {
        bool known = std::strcmp(address, host) == 0;
        for (const char *name : fixed)
            known = known || std::strcmp(address, name) == 0;
        if (!known)
            ok = addName(names, address);
    }
    if (ok)
        ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1 &&
             addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert, NID_subject_key_identifier, "hash") &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    BN_free(serial);
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Writes through a new file beside path, renamed over it when complete,
// so that a crash never leaves half a key; mode applies from the start.
template <typename Write>
bool writeFile(const char *path, mode_t mode, Write write)
{
    char tmp[4200];
    std::snprintf(tmp, sizeof tmp, "%s.new", path);
    (void)unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    (void)fchmod(fd, mode); // whatever the umask
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        (void)unlink(tmp);
        return false;
    }
    bool ok = write(f) == 1;
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        (void)unlink(tmp);
        return false;
    }
    return true;
}

int tlsOwnCurrent(const char *certFile, const char *keyFile)
{
    if (access(keyFile, R_OK) != 0)
        return 0;
    FILE *f = std::fopen(certFile, "r");
    if (f == nullptr)
        return 0;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    bool current = cert != nullptr && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
    X509_free(cert);
    ERR_clear_error();
    return current ? 1 : 0;
}

int tlsMakeOwn(const char *certFile, const char *keyFile, const char *host, const char *address)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = key != nullptr ? makeCertificate(key, host, address) : nullptr;
    if (cert == nullptr) {
        EVP_PKEY_free(key);
        return EK_OWN_MAKE;
    }
    bool ok = writeFile(keyFile, 0600, [&](FILE *f) {
                  return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
              }) &&
              writeFile(certFile, 0644, [&](FILE *f) { return PEM_write_X509(f, cert); });
    int err = errno;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        ERR_clear_error();
        errno = err;
        return EK_OWN_STORE;
    }
    return EK_OWN_OK;
}

int tlsFingerprint(void *ctx, unsigned char *out)
{
    X509 *cert = SSL_CTX_get0_certificate(static_cast<SSL_CTX *>(ctx));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1 ||
        len != EK_SHA256_LEN) {
        ERR_clear_error();
        return 0;
    }
    std::memcpy(out, md, EK_SHA256_LEN);
    return 1;
}

// ---- Sessions -------------------------------------------------------------------

void *tlsNewSession(void *ctx, int fd)
{
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx));
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return ssl;
}

int stepOf(SSL *ssl, int rc)
{
    int sysErr = errno;
    int err = SSL_get_error(ssl, rc);
    ERR_clear_error();
    errno = sysErr;
    switch (err) {
    case SSL_ERROR_ZERO_RETURN:
        return EK_TLS_CLOSED;
    case SSL_ERROR_WANT_READ:
        return EK_TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return EK_TLS_WANT_WRITE;
    case SSL_ERROR_SYSCALL:
        return EK_TLS_SYSCALL;
    default:
        return EK_TLS_FAILED;
    }
}

int tlsRead(void *s, char *buf, int size, int *n)
{
    SSL *ssl = static_cast<SSL *>(s);
    // Errors of one connection must not be read as another's.
    ERR_clear_error();
    errno = 0;
    *n = SSL_read(ssl, buf, size);
    return *n > 0 ? EK_TLS_OK : stepOf(ssl, *n);
}

int tlsWrite(void *s, const char *buf, int len, int *n)
{
    SSL *ssl = static_cast<SSL *>(s);
    ERR_clear_error();
    *n = SSL_write(ssl, buf, len);
    return *n > 0 ? EK_TLS_OK : stepOf(ssl, *n);
}

int tlsPending(void *s)
{
    // SSL_pending, not SSL_has_pending: the latter also counts a record
    // that has only partly arrived, which no read can make progress on.
    return SSL_pending(static_cast<SSL *>(s));
}

int tlsKernelSends(void *s)
{
    return BIO_get_ktls_send(SSL_get_wbio(static_cast<SSL *>(s))) ? 1 : 0;
}

int tlsSendFile(void *s, int fd, off_t offset, size_t count, long *n)
{
    SSL *ssl = static_cast<SSL *>(s);
    ERR_clear_error();
    ossl_ssize_t sent = SSL_sendfile(ssl, fd, offset, count, 0);
    *n = static_cast<long>(sent);
    if (sent > 0)
        return EK_TLS_OK;
    int step = stepOf(ssl, static_cast<int>(sent));
    return step == EK_TLS_WANT_WRITE ? EK_TLS_WANT_WRITE : EK_TLS_FAILED;
}

void tlsFreeSession(void *s, int notify)
{
    SSL *ssl = static_cast<SSL *>(s);
    // One try at close_notify: a peer that does not take it now loses only
    // the notice, and its own close_notify is never waited for.
    if (notify && SSL_is_init_finished(ssl)) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

constexpr ekCryptoApi API = {
    .abi = EK_CRYPTO_ABI,
    .sha256 = sha256,
    .hmacNew = hmacNew,
    .hmac = hmac,
    .hmacFree = hmacFree,
    .errorText = errorText,
    .tlsNewContext = tlsNewContext,
    .tlsFreeContext = tlsFreeContext,
    .tlsUseFiles = tlsUseFiles,
    .tlsOwnCurrent = tlsOwnCurrent,
    .tlsMakeOwn = tlsMakeOwn,
    .tlsFingerprint = tlsFingerprint,
    .tlsNewSession = tlsNewSession,
    .tlsRead = tlsRead,
    .tlsWrite = tlsWrite,
    .tlsPending = tlsPending,
    .tlsKernelSends = tlsKernelSends,
    .tlsSendFile = tlsSendFile,
    .tlsFreeSession = tlsFreeSession,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const ekCryptoApi *ekCryptoModule(void)
{
    return &API;
}
