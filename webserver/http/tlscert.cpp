// The TLS listener's certificate: the configured certificate (chain) and
// key, checked to belong together, or the agent's own self-signed one,
// made on first start and kept in the data directory so that a browser's
// exception or a pinned fingerprint survives restarts. Either way its
// SHA-256 fingerprint is logged, for an administrator to compare with what
// the browser shows.
//
// The agent's own key is an EC P-256 key in a file of mode 0600; its
// certificate names the host name, localhost, 127.0.0.1, ::1 and the
// configured address, and is made anew only when missing or expired.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/tls.h"

namespace {

constexpr const char *OWN_CERT = "webagent-tls.crt";
constexpr const char *OWN_KEY = "webagent-tls.key";
constexpr long OWN_VALID_DAYS = 5 * 365;

const char *lastTlsError(char *buf, int size)
{
    unsigned long e = ERR_peek_last_error();
    buf[0] = '\0';
    if (e != 0)
        ERR_error_string_n(e, buf, static_cast<size_t>(size));
    ERR_clear_error();
    return buf;
}

// Why a TLS file could not be used, in words: the system's reason when it
// cannot be opened or read, else that it holds no PEM object of the kind
// wanted (OpenSSL's codes say neither to an administrator).
void reportFile(const char *what, const char *kind, const char *file)
{
    ERR_clear_error();
    const char *why = nullptr;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        why = std::strerror(errno);
    else if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        why = std::strerror(EISDIR);
    else if (char byte; read(fd, &byte, 1) < 0)
        why = std::strerror(errno);
    if (fd >= 0)
        close(fd);
    if (why != nullptr)
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot read the TLS %s %s: %s", what,
              file, why);
    else
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: the TLS %s %s is not a PEM %s", what,
              file, kind);
}

EVP_PKEY *readKey(const char *file)
{
    BIO *in = BIO_new_file(file, "r");
    if (in == nullptr)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return key;
}

// Certificate chain and key into ctx; 0, or -1 after saying which file is
// at fault.
int useFiles(SSL_CTX *ctx, const char *certFile, const char *keyFile)
{
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1) {
        reportFile("certificate", "certificate", certFile);
        return -1;
    }
    EVP_PKEY *key = readKey(keyFile);
    if (key == nullptr) {
        reportFile("key", "private key", keyFile);
        return -1;
    }
    int rc = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (rc != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error(__FILE__, __LINE__, ERROR_TYPE_USER,
              "webs: the TLS key %s does not match the certificate %s", keyFile, certFile);
        return -1;
    }
    return 0;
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

// The agent's own certificate is usable as kept: readable, not expired.
bool ownCertificateCurrent(const char *certFile, const char *keyFile)
{
    if (access(keyFile, R_OK) != 0)
        return false;
    FILE *f = std::fopen(certFile, "r");
    if (f == nullptr)
        return false;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    bool current = cert != nullptr && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
    X509_free(cert);
    ERR_clear_error();
    return current;
}

int makeOwnCertificate(const char *certFile, const char *keyFile, const char *address)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = key != nullptr ? makeCertificate(key, websGetHost(), address) : nullptr;
    if (cert == nullptr) {
        EVP_PKEY_free(key);
        char reason[256];
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot make a TLS certificate: %s",
              lastTlsError(reason, sizeof reason));
        return -1;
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
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot store the TLS certificate %s: %s",
              certFile, std::strerror(err));
        return -1;
    }
    trace(0, "webs: made a self-signed TLS certificate %s\n", certFile);
    return 0;
}

void logFingerprint(SSL_CTX *ctx, const char *certFile)
{
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1) {
        ERR_clear_error();
        return;
    }
    char text[EVP_MAX_MD_SIZE * 3 + 1];
    for (unsigned int i = 0; i < len; i++)
        std::snprintf(text + i * 3, 4, "%02X%s", md[i], i + 1 < len ? ":" : "");
    trace(0, "webs: TLS certificate %s, SHA-256 fingerprint %s\n", certFile, text);
}

} // namespace

int websTlsUseCertificate(ssl_ctx_st *ctx, const websTlsConfig *cfg)
{
    if (cfg->certFile != nullptr) {
        const char *keyFile = cfg->keyFile != nullptr ? cfg->keyFile : cfg->certFile;
        if (useFiles(ctx, cfg->certFile, keyFile) < 0)
            return -1;
        logFingerprint(ctx, cfg->certFile);
        return 0;
    }
    const char *dir = cfg->dataDir != nullptr ? cfg->dataDir : ".";
    char certFile[4096];
    char keyFile[4096];
    std::snprintf(certFile, sizeof certFile, "%s/%s", dir, OWN_CERT);
    std::snprintf(keyFile, sizeof keyFile, "%s/%s", dir, OWN_KEY);
    if (!ownCertificateCurrent(certFile, keyFile) &&
        makeOwnCertificate(certFile, keyFile, cfg->address) < 0)
        return -1;
    if (useFiles(ctx, certFile, keyFile) < 0)
        return -1;
    logFingerprint(ctx, certFile);
    return 0;
}
