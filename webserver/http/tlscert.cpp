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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "http/tls.h"

namespace {

constexpr const char *OWN_CERT = "webagent-tls.crt";
constexpr const char *OWN_KEY = "webagent-tls.key";

// Certificates are handled only once the module made the context.
const ekCryptoApi &tlsApi()
{
    return *cryptoApi();
}

// Why a TLS file could not be used, in words: the system's reason when it
// cannot be opened or read, else that it holds no PEM object of the kind
// wanted (OpenSSL's codes say neither to an administrator).
void reportFile(const char *what, const char *kind, const char *file)
{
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

// Certificate chain and key into ctx; 0, or -1 after saying which file is
// at fault.
int useFiles(ssl_ctx_st *ctx, const char *certFile, const char *keyFile)
{
    switch (tlsApi().tlsUseFiles(ctx, certFile, keyFile)) {
    case EK_FILES_OK:
        return 0;
    case EK_FILES_BAD_CERT:
        reportFile("certificate", "certificate", certFile);
        return -1;
    case EK_FILES_BAD_KEY:
        reportFile("key", "private key", keyFile);
        return -1;
    default:
        error(__FILE__, __LINE__, ERROR_TYPE_USER,
              "webs: the TLS key %s does not match the certificate %s", keyFile, certFile);
        return -1;
    }
}

int makeOwnCertificate(const char *certFile, const char *keyFile, const char *address)
{
    int rc = tlsApi().tlsMakeOwn(certFile, keyFile, websGetHost(), address);
    if (rc == EK_OWN_MAKE) {
        char reason[256];
        tlsApi().errorText(reason, sizeof reason);
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot make a TLS certificate: %s",
              reason);
        return -1;
    }
    if (rc != EK_OWN_OK) {
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot store the TLS certificate %s: %s",
              certFile, std::strerror(errno));
        return -1;
    }
    trace(0, "webs: made a self-signed TLS certificate %s\n", certFile);
    return 0;
}

void logFingerprint(ssl_ctx_st *ctx, const char *certFile)
{
    unsigned char md[EK_SHA256_LEN];
    if (tlsApi().tlsFingerprint(ctx, md) != 1)
        return;
    char text[EK_SHA256_LEN * 3 + 1];
    for (unsigned int i = 0; i < EK_SHA256_LEN; i++)
        std::snprintf(text + i * 3, 4, "%02X%s", md[i], i + 1 < EK_SHA256_LEN ? ":" : "");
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
    if (tlsApi().tlsOwnCurrent(certFile, keyFile) != 1 &&
        makeOwnCertificate(certFile, keyFile, cfg->address) < 0)
        return -1;
    if (useFiles(ctx, certFile, keyFile) < 0)
        return -1;
    logFingerprint(ctx, certFile);
    return 0;
}
