// The HTTPS side of the server: one TLS context with current settings, the
// TLS listener, its accept callback, what a request learns about the
// listener it came in on (scheme, host URL, port), and the https-only
// redirect.
//
// A TLS connection is an ordinary request record whose socket reads and
// writes through its session (socktls.cpp); nothing above the socket layer
// reads TLS.

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "http/tls.h"

namespace {

ssl_ctx_st *tlsContext = nullptr;
int tlsListenSock = -1;
int tlsPort = -1;
char *tlsHostUrl = nullptr;
bool httpsOnly = false;

void reportTlsError(const char *what)
{
    char reason[256] = "";
    if (const ekCryptoApi *api = cryptoApi())
        api->errorText(reason, sizeof reason);
    error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: %s%s%s", what, *reason ? ": " : "", reason);
}


const char *pathOrEmpty(const char *s)
{
    return s != nullptr ? s : "";
}

// Length of a Host value without its port (and trailing blanks), or -1 when
// it is no host of ours.
int hostPart(const char *host)
{
    size_t len = std::strlen(host);
    while (len > 0 && (host[len - 1] == ' ' || host[len - 1] == '\t'))
        len--;
    if (len == 0 || !websHostAndPortValid(host, len))
        return -1;
    if (host[0] == '[')
        return static_cast<int>(std::strchr(host, ']') - host) + 1;
    const char *colon = static_cast<const char *>(std::memchr(host, ':', len));
    return static_cast<int>(colon != nullptr ? colon - host : static_cast<long>(len));
}

// Whether the kernel has TLS offload, asked once: with the option set, the
// record layer tries to hand every connection's keys to the kernel, and
// each try flushes the handshake flight half written and makes a failing
// system call when the kernel has no TLS. An unconnected socket answers
// without side effects: ENOENT for no such upper layer, ENOTCONN when it
// exists (and would take an established connection).
bool kernelHasTls()
{
    static int known = -1;
    if (known < 0) {
        known = 0;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            if (setsockopt(fd, IPPROTO_TCP, TCP_ULP, "tls", sizeof "tls") == 0 ||
                errno == ENOTCONN)
                known = 1;
            close(fd);
        }
    }
    return known == 1;
}

} // namespace

ssl_ctx_st *websTlsNewContext()
{
    const ekCryptoApi *api = cryptoApi();
    return api != nullptr ? static_cast<ssl_ctx_st *>(api->tlsNewContext(kernelHasTls() ? 1 : 0))
                          : nullptr;
}

int websOpenTls(const websTlsConfig *cfg)
{
    websCloseTls();
    if (cryptoApi() == nullptr)
        return -1; // the loader has said why
    tlsContext = websTlsNewContext();
    if (tlsContext == nullptr) {
        reportTlsError("cannot set up TLS");
        return -1;
    }
    if (websTlsUseCertificate(tlsContext, cfg) < 0) {
        websCloseTls();
        return -1;
    }
    tlsListenSock = socketOpenConnection(nullptr, cfg->port, websTlsAccept, 0);
    if (tlsListenSock < 0) {
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "Couldn't open a TLS socket on port %d",
              cfg->port);
        websCloseTls();
        return -1;
    }
    tlsPort = cfg->port;
    if (tlsPort == 443)
        tlsHostUrl = bstrdup(websGetHost());
    else
        fmtAlloc(&tlsHostUrl, 4176, "%s:%d", websGetHost(), tlsPort);
    trace(0, "webs: Listening for HTTPS requests at address %s:%d\n", websGetIpaddr(), tlsPort);
    return 0;
}

void websCloseTls()
{
    if (tlsListenSock >= 0) {
        socketCloseConnection(tlsListenSock);
        tlsListenSock = -1;
    }
    // Sessions still open hold their own reference to the context.
    if (tlsContext != nullptr)
        cryptoApi()->tlsFreeContext(tlsContext);
    tlsContext = nullptr;
    tlsPort = -1;
    bfreeSafe(tlsHostUrl);
    tlsHostUrl = nullptr;
}

int websGetTlsPort()
{
    return tlsPort;
}

char *websGetTlsHostUrl()
{
    return tlsHostUrl;
}

int websTlsAccept(int sid, char *ipaddr, int port, int listenSid)
{
    if (socketTlsAttach(sid, tlsContext) < 0)
        return -1;
    return websAccept(sid, ipaddr, port, listenSid);
}

int websRequestIsSecure(webs_t wp)
{
    return (wp->flags & REQF_SECURE) ? 1 : 0;
}

const char *websGetRequestScheme(webs_t wp)
{
    return websRequestIsSecure(wp) ? "https" : "http";
}

int websGetRequestPort(webs_t wp)
{
    return websRequestIsSecure(wp) && tlsPort > 0 ? tlsPort : websGetPort();
}

char *websGetRequestHostUrl(webs_t wp)
{
    return websRequestIsSecure(wp) && tlsHostUrl != nullptr ? tlsHostUrl : websGetHostUrl();
}

void websSetHttpsOnly(int on)
{
    httpsOnly = on != 0;
}

int websGetHttpsOnly()
{
    return httpsOnly ? 1 : 0;
}

// The host the client asked for, at the TLS port; the URL as it came (an
// absolute one by its path and query).
char *websTlsTarget(webs_t wp)
{
    if (tlsPort < 0)
        return nullptr;
    const char *host = websGetVar(wp, "HTTP_HOST", nullptr);
    int hostLen = host != nullptr ? hostPart(host) : -1;
    if (hostLen < 0) {
        host = websGetHost();
        hostLen = static_cast<int>(std::strlen(host));
    }
    const char *url = pathOrEmpty(wp->url);
    char *target = nullptr;
    char portText[16] = "";
    if (tlsPort != 443)
        fmtStatic(portText, sizeof portText, ":%d", tlsPort);
    if (*url == '/') {
        fmtAlloc(&target, 4176, "https://%.*s%s%s", hostLen, host, portText, url);
    } else {
        const char *query = pathOrEmpty(wp->query);
        fmtAlloc(&target, 4176, "https://%.*s%s%s%s%s", hostLen, host, portText,
                 websGetRequestPath(wp), *query ? "?" : "", query);
    }
    return target;
}

int websHttpsOnlyRedirect(webs_t wp)
{
    if (!httpsOnly || tlsPort < 0 || websRequestIsSecure(wp))
        return 0;
    char *target = websTlsTarget(wp);
    if (target == nullptr) {
        websError(wp, 503, "Insufficient memory");
        return 1;
    }
    websRedirect(wp, target);
    bfree(target);
    return 1;
}
