// HTTPS: a TLS listener beside the HTTP one, in the same loop, feeding the
// same request records, parser and handler chain. With no TLS port the
// server is exactly the plain one.
//
//   socktls.cpp   TLS sessions on socket records (declared in sock.h)
//   webstls.cpp   the context and its settings, the listener, the accept,
//                 the request's scheme, host and port, the https-only mode
//   tlscert.cpp   loading the certificate and key, or making and keeping
//                 the agent's own self-signed one; its fingerprint
// What calls OpenSSL is the crypto module's (crypto/module.cpp); these files
// hold the agent's side, and the context is the module's opaque one.
#pragma once

#include "http/webs.h"

struct ssl_ctx_st;

struct websTlsConfig {
    int port = 0;                   // the TLS listener's port
    const char *certFile = nullptr; // PEM certificate, a chain accepted; null: the agent's own
    const char *keyFile = nullptr;  // PEM key; null: the key is in certFile
    const char *dataDir = nullptr;  // where the agent keeps its own certificate
    const char *address = nullptr;  // an address to name in the agent's own certificate
};

// Sets up the context and opens the listener on cfg->port; 0, or -1 after
// reporting why through error() (start-up then ends).
int websOpenTls(const websTlsConfig *cfg);
void websCloseTls();
// The TLS listener's port, -1 when there is none.
int websGetTlsPort();
// host[:port] of the TLS listener, as websGetHostUrl is of the HTTP one;
// null when there is none.
char *websGetTlsHostUrl();

// Plain HTTP requests are all answered with a redirect to the same URL over
// HTTPS (and so no credentials are ever checked over plain HTTP).
void websSetHttpsOnly(int on);
int websGetHttpsOnly();
// Called by the handler chain before any handler: 1 when it has answered
// the request with that redirect.
int websHttpsOnlyRedirect(webs_t wp);
// The request's URL on the TLS port, made as that redirect makes it: a new
// string, or null when no TLS port is open (or no memory).
char *websTlsTarget(webs_t wp);

// A server context with the agent's settings (protocols, suites, groups,
// options, modes, session cache), no certificate yet; null on failure.
ssl_ctx_st *websTlsNewContext();

// The accept callback of the TLS listener: a session, then websAccept.
int websTlsAccept(int sid, char *ipaddr, int port, int listenSid);

// tlscert.cpp: puts the certificate and key into ctx, the configured ones
// or the agent's own (made on first use, kept in cfg->dataDir), and logs
// the certificate's SHA-256 fingerprint. 0, or -1 after error().
int websTlsUseCertificate(ssl_ctx_st *ctx, const websTlsConfig *cfg);
