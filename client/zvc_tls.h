// zvc_tls: TLS sessions with scanning daemons behind a TLS proxy (OpenSSL), within the
// channel's time budget.
//
// One process-wide client context holds the CA that daemon certificates must chain to,
// the optional client certificate and key (mutual authentication), TLS 1.2 as the lowest
// version and the library's default ciphers; verification is always on. It is made by
// zvc_tls_setup on the main thread (before the process gives up root: the key is read
// there and never again) and released by zvc_tls_teardown while no session runs. A
// session runs over a connected TCP descriptor that the caller owns: the handshake, reads
// and writes each wait with poll within the budget handed in, the descriptor in
// non-blocking mode; tls_close frees the session but leaves the descriptor to its owner.
//
// Session reuse: the sessions a daemon issues (TLS 1.3 tickets, two per full handshake, or
// a TLS 1.2 session) are kept per daemon and name, and each next handshake with it takes
// one to resume (a TLS 1.3 ticket serves one handshake; a TLS 1.2 session goes back after
// it); a failed handshake drops what is kept for the daemon. The cache is shared by every thread
// under a mutex of its own, held only to look up or store, never across network I/O.
//
// Ownership: a session from tls_open is the caller's and released with tls_close. Every
// failure is logged once, where it is found, with its reason; key material is never logged.
#pragma once

#include "zvc_timo.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

// The TLS settings of the client library.
struct zvc_tls_config_t {
    const char *ca_file = nullptr;      // PEM file of the CA(s) daemon certificates must chain to
    const char *server_name = nullptr;  // name every daemon certificate must carry; null or empty:
                                        // the host of each daemon's address
    const char *cert_file = nullptr;    // PEM client certificate (chain), or null for none
    const char *key_file = nullptr;     // PEM private key of cert_file (not encrypted), or null
    int32_t reuse_sessions = 1;         // 1: resume sessions with each daemon; 0: full handshakes
    uid_t key_owner = 0;                // the account that may own the key file besides root
};

// What the daemon's certificate says (for the configuration check).
struct zvc_tls_peer_t {
    std::string subject;   // one-line distinguished names
    std::string issuer;
    std::string protocol;  // the negotiated version, "TLSv1.3" etc.
    time_t not_after = 0;  // expiry, seconds since the epoch
};

struct zvc_tls_session_t;

// Makes the client context from config (replacing one made before): 0, or -1 after
// logging why (an unreadable or unsafe file is named). A key file must be a regular file
// owned by root or config->key_owner and readable by nobody else.
int zvc_tls_setup(const zvc_tls_config_t *config);

// Releases the client context and the kept sessions. Main thread, no session running.
void zvc_tls_teardown();

// 1 when zvc_tls_setup made a context, else 0.
int zvc_tls_ready();

// Runs the client handshake on the connected descriptor with the daemon at host:port
// (host is the name the certificate must carry unless the context names one). Consumes
// *budget (-2 when spent). 0 with *session set, -11 (refused: verification, protocol, peer
// closed) or -13 (budget spent); the reason is logged once.
int tls_open(int descriptor, const char *host, int port, zvc_timeout_t *budget, zvc_tls_session_t **session);

// Sends up to *length bytes (at least one); *length becomes the number sent. 0, -11, -13.
int tls_send(zvc_tls_session_t *session, const void *bytes, size_t *length, zvc_timeout_t budget);

// Receives up to *length bytes (at least one); *length becomes the number received. The
// peer closing is -11. 0, -11 or -13.
int tls_recv(zvc_tls_session_t *session, void *bytes, size_t *length, zvc_timeout_t budget);

// The daemon certificate of an open session: true, or false when there is none.
bool tls_peer(const zvc_tls_session_t *session, zvc_tls_peer_t *peer);

// 1 when the session's handshake resumed a kept session, else 0.
int tls_resumed(const zvc_tls_session_t *session);

// Sends the closing alert when the socket takes it at once, and frees the session; the
// descriptor stays open. Null is ignored; *session is cleared.
void tls_close(zvc_tls_session_t **session);
