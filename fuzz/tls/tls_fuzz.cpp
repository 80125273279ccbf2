// Fuzz target: the TLS record path of the socket layer, without a network.
// A server-side session (socktls.cpp, with the agent's own certificate from
// tlscert.cpp) sits on one end of a socket pair, under the real accept,
// poll loop, parser and document handler; the other end is driven from here
// until nothing moves. The first byte chooses the client:
//   bit 0 clear  the rest are raw bytes as the client's records (a
//                ClientHello, garbage, truncated or bad records), then EOF;
//   bit 0 set    a real in-memory TLS client completes the handshake and
//                sends the rest as the request, in records of (second
//                byte + 1) bytes, then close_notify (bit 1 clear) or a bare
//                EOF (bit 1 set); it reads what comes back.
// Every connection must end and give back its session and request record.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "doctree.h"
#include "http/tls.h"
#include "http/webs.h"

namespace {

SSL_CTX *serverCtx = nullptr;
SSL_CTX *clientCtx = nullptr;

bool setUp()
{
    // The client here writes to a server that may have closed, as the
    // agent's own writes may meet a gone peer: an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK);
    socketOpen();
    // The agent's own certificate and key are made in the tree too.
    const char *dir = fuzzServeDocumentTree("tlsfuzz");
    websOpenServer(0, 0);
    websCloseListen(); // connections are made here, not accepted
    websUrlHandlerDefine("", nullptr, 0, websDefaultHandler, UH_LAST);

    // The agent's own context, so the fuzzer drives its real settings.
    serverCtx = websTlsNewContext();
    if (serverCtx == nullptr)
        abort();
    // No session cache: every run is a full handshake, and nothing is kept
    // from one input to the next.
    SSL_CTX_set_session_cache_mode(serverCtx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(serverCtx, 0);
    websTlsConfig cfg;
    cfg.dataDir = dir; // the agent makes its own certificate there
    if (websTlsUseCertificate(serverCtx, &cfg) < 0)
        abort();

    clientCtx = SSL_CTX_new(TLS_client_method());
    if (clientCtx == nullptr)
        abort();
    SSL_CTX_set_verify(clientCtx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(clientCtx, SSL_SESS_CACHE_OFF);
    return true;
}

// One turn of the server's loop, then whatever came back is read: by the
// client when there is one and it is past its handshake, else as raw bytes.
void serverTurn(int peer, SSL *client, bool drain = true)
{
    if (socketReady(-1) || socketSelect(-1, 1) > 0)
        socketProcess(-1);
    char sink[65536];
    if (!drain)
        return;
    if (client != nullptr) {
        while (SSL_read(client, sink, sizeof sink) > 0) {
        }
        ERR_clear_error();
    } else {
        while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
}

bool running()
{
    return websMax > 0 || socketMax > 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setUp();
    (void)ready;
    if (size == 0 || size > 60000)
        return 0;
    const uint8_t mode = data[0];
    data++;
    size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return 0;
    int sid = socketAlloc(nullptr, 443, nullptr, 0);
    socketPtr(sid)->sock = sv[0];
    socketSetBlock(sid, 0);
    if (socketTlsAttach(sid, serverCtx) < 0)
        abort();
    websAccept(sid, const_cast<char *>("127.0.0.1"), 1, -1);

    SSL *client = nullptr;
    if (!(mode & 1)) {
        if (size > 0 && write(sv[1], data, size) < 0)
            abort();
        shutdown(sv[1], SHUT_WR);
    } else {
        // The client never waits: it and the server take turns here.
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        client = SSL_new(clientCtx);
        if (client == nullptr || SSL_set_fd(client, sv[1]) != 1)
            abort();
        SSL_set_connect_state(client);
        // The handshake, turn by turn with the server.
        bool done = false;
        for (int i = 0; i < 200 && !done && running(); i++) {
            done = SSL_do_handshake(client) == 1;
            ERR_clear_error();
            if (!done)
                serverTurn(sv[1], client, false);
        }
        if (!done)
            abort(); // a real client must get through
        size_t chunk = 1;
        if (size > 0) {
            chunk = static_cast<size_t>(data[0]) + 1;
            data++;
            size--;
        }
        for (size_t at = 0, turns = 0; at < size && running() && turns < 5000; turns++) {
            size_t n = size - at < chunk ? size - at : chunk;
            int w = SSL_write(client, data + at, static_cast<int>(n));
            ERR_clear_error();
            if (w > 0)
                at += static_cast<size_t>(w);
            serverTurn(sv[1], client);
        }
        if (!(mode & 2))
            (void)SSL_shutdown(client);
        ERR_clear_error();
        shutdown(sv[1], SHUT_WR);
    }
    for (int i = 0; i < 2000 && running(); i++)
        serverTurn(sv[1], client);
    if (running())
        abort(); // a connection that never ended
    SSL_free(client);
    ERR_clear_error();
    close(sv[1]);
    return 0;
}
