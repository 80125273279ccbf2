// TLS on socket records: the session of an accepted connection and the
// receive, send, pending and close steps the buffered I/O of sock.cpp calls
// in place of recv and send when a record carries one.
//
// Every step is one non-blocking call into the record layer. The handshake
// is not a phase of its own: the first reads of a connection drive it, so
// it is paced by the poll and bounded by the request's time-out like any
// read. What this file does not do: choose settings or certificates
// (webstls.cpp, tlscert.cpp), or wait for anything.

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "http/sock.h"

namespace {

// Sessions exist only once the module made their context.
const ekCryptoApi &tlsApi()
{
    return *cryptoApi();
}

} // namespace

int socketTlsAttach(int sid, void *ctx)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr || sp->sock < 0 || ctx == nullptr)
        return -1;
    void *ssl = tlsApi().tlsNewSession(ctx, sp->sock);
    if (ssl == nullptr)
        return -1;
    sp->tls = ssl;
    // Every handshake flight is a small write the peer waits on: held back
    // for an acknowledgement it would wait out the peer's delayed ACK. It
    // stays on from here, as on a connection that carried an answer
    // (socketEndResponse): a record's tail is never held back either.
    int one = 1;
    if (setsockopt(sp->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
        sp->flags |= SOCK_NODELAY;
    return 0;
}

int socketIsTls(int sid)
{
    socket_t *sp = socketPtr(sid);
    return sp != nullptr && sp->tls != nullptr ? 1 : 0;
}

int socketTlsRecv(socket_t *sp, char *buf, int size, int *errCode)
{
    const ekCryptoApi &api = tlsApi();
    sp->flags &= ~SOCK_TLS_READ_WANTS_WRITE;
    int n = 0;
    int step = api.tlsRead(sp->tls, buf, size, &n);
    int sysErr = errno;
    switch (step) {
    case EK_TLS_OK:
        return n;
    case EK_TLS_CLOSED:
        return 0; // close_notify: the end of input
    case EK_TLS_WANT_READ:
        *errCode = EWOULDBLOCK;
        return -1;
    case EK_TLS_WANT_WRITE:
        // A handshake flight the kernel would not take whole.
        sp->flags |= SOCK_TLS_READ_WANTS_WRITE;
        *errCode = EWOULDBLOCK;
        return -1;
    case EK_TLS_SYSCALL:
        sp->flags |= SOCK_TLS_FAILED;
        *errCode = sysErr == ECONNRESET ? ECONNRESET : EPROTO;
        return -1;
    default:
        // Not TLS, a refused protocol or suite, a bad record: the session
        // has sent its alert, if any; the connection is over.
        sp->flags |= SOCK_TLS_FAILED;
        *errCode = EPROTO;
        return -1;
    }
}

int socketTlsSend(socket_t *sp, const char *buf, int len)
{
    sp->flags &= ~SOCK_TLS_WRITE_WANTS_READ;
    if (sp->flags & SOCK_TLS_FAILED) {
        errno = EPIPE;
        return -1;
    }
    // A retry after a refusal offers the same bytes from the queue's head,
    // perhaps with more behind them, as the session requires: the partial
    // and moving-buffer modes are set on the context.
    int n = 0;
    int step = tlsApi().tlsWrite(sp->tls, buf, len, &n);
    if (step == EK_TLS_OK)
        return n;
    if (step == EK_TLS_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (step == EK_TLS_WANT_READ) {
        sp->flags |= SOCK_TLS_WRITE_WANTS_READ;
        errno = EWOULDBLOCK;
        return -1;
    }
    sp->flags |= SOCK_TLS_FAILED;
    errno = EPIPE;
    return -1;
}

int socketTlsPending(socket_t *sp)
{
    return tlsApi().tlsPending(sp->tls);
}

long socketTlsSendFile(socket_t *sp, int fd, off_t *offset, long count)
{
    const ekCryptoApi &api = tlsApi();
    if (!api.tlsKernelSends(sp->tls)) {
        errno = EINVAL;
        return -1;
    }
    long n = 0;
    int step = api.tlsSendFile(sp->tls, fd, *offset, static_cast<size_t>(count), &n);
    if (step == EK_TLS_OK) {
        *offset += n;
        return n;
    }
    if (step == EK_TLS_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    sp->flags |= SOCK_TLS_FAILED;
    errno = EPIPE;
    return -1;
}

void socketTlsFree(socket_t *sp)
{
    // One try at close_notify: a peer that does not take it now loses only
    // the notice, and its own close_notify is never waited for.
    tlsApi().tlsFreeSession(sp->tls, (sp->flags & SOCK_TLS_FAILED) ? 0 : 1);
    sp->tls = nullptr;
}
