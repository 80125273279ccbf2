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

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/sock.h"

namespace {

SSL *sessionOf(socket_t *sp)
{
    return static_cast<SSL *>(sp->tls);
}

} // namespace

int socketTlsAttach(int sid, void *ctx)
{
    socket_t *sp = socketPtr(sid);
    if (sp == nullptr || sp->sock < 0 || ctx == nullptr)
        return -1;
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx));
    if (ssl == nullptr || SSL_set_fd(ssl, sp->sock) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    SSL_set_accept_state(ssl);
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
    SSL *ssl = sessionOf(sp);
    sp->flags &= ~SOCK_TLS_READ_WANTS_WRITE;
    // Errors of one connection must not be read as another's.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, buf, size);
    if (n > 0)
        return n;
    int sysErr = errno;
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    switch (err) {
    case SSL_ERROR_ZERO_RETURN:
        return 0; // close_notify: the end of input
    case SSL_ERROR_WANT_READ:
        *errCode = EWOULDBLOCK;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        // A handshake flight the kernel would not take whole.
        sp->flags |= SOCK_TLS_READ_WANTS_WRITE;
        *errCode = EWOULDBLOCK;
        return -1;
    case SSL_ERROR_SYSCALL:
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
    SSL *ssl = sessionOf(sp);
    sp->flags &= ~SOCK_TLS_WRITE_WANTS_READ;
    if (sp->flags & SOCK_TLS_FAILED) {
        errno = EPIPE;
        return -1;
    }
    ERR_clear_error();
    // A retry after a refusal offers the same bytes from the queue's head,
    // perhaps with more behind them, as the session requires: the partial
    // and moving-buffer modes are set on the context.
    int n = SSL_write(ssl, buf, len);
    if (n > 0)
        return n;
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (err == SSL_ERROR_WANT_READ) {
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
    // SSL_pending, not SSL_has_pending: the latter also counts a record
    // that has only partly arrived, which no read can make progress on.
    return SSL_pending(sessionOf(sp));
}

long socketTlsSendFile(socket_t *sp, int fd, off_t *offset, long count)
{
    SSL *ssl = sessionOf(sp);
    if (!BIO_get_ktls_send(SSL_get_wbio(ssl))) {
        errno = EINVAL;
        return -1;
    }
    ERR_clear_error();
    ossl_ssize_t n = SSL_sendfile(ssl, fd, *offset, static_cast<size_t>(count), 0);
    if (n > 0) {
        *offset += n;
        return static_cast<long>(n);
    }
    int err = SSL_get_error(ssl, static_cast<int>(n));
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    sp->flags |= SOCK_TLS_FAILED;
    errno = EPIPE;
    return -1;
}

void socketTlsFree(socket_t *sp)
{
    SSL *ssl = sessionOf(sp);
    // One try at close_notify: a peer that does not take it now loses only
    // the notice, and its own close_notify is never waited for.
    if (!(sp->flags & SOCK_TLS_FAILED) && SSL_is_init_finished(ssl)) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    sp->tls = nullptr;
}
