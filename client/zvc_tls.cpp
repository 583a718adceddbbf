// zvc_tls: the OpenSSL client context, handshakes, transfers and session reuse.
//
// OpenSSL works on the channel's own descriptor, put in non-blocking mode: every call is
// tried at once and, when it asks to read or write, the descriptor is polled for that
// within what is left of the budget. OpenSSL's error queue is per thread; it is cleared
// before each call so that a reason logged is the reason of this call.
#include "zvc_tls.h"

#include "zvc_err.h"
#include "zvc_fd.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kModule = "zvc_tls";
// Sessions kept per daemon (a TLS 1.3 server issues two tickets per full handshake).
constexpr size_t kKeptPerDaemon = 64;
// A key file is small; anything larger is not a key.
constexpr size_t kMaxKeyFile = 64 * 1024;
// The longest wait for the daemon's first message after a TLS 1.3 handshake when the
// session has no time limit (see finish_tls13).
constexpr zvc_timeout_t kUnlimitedConfirm = 30000;

struct CtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct SessionFree {
    void operator()(SSL_SESSION *s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The process-wide context: written by zvc_tls_setup / zvc_tls_teardown on the main thread
// while no session runs, read by every session. It is never destroyed at exit: OpenSSL's
// own exit handler may have run by then, so only zvc_tls_teardown releases what it holds.
struct TlsState {
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::string server_name;  // empty: the address's host
    bool reuse = true;
    std::mutex cache_mu;  // guards cache
    // Daemon "host:port/name" -> sessions it issued, oldest first. Each is taken by one
    // handshake only: TLS 1.3 tickets are meant for one use, and a server may refuse one
    // seen before, so concurrent sessions with a daemon each need a ticket of their own.
    std::map<std::string, std::deque<SessionPtr>> cache;
};
TlsState &g_tls = *new TlsState;

}  // namespace

// One TLS session over a channel's descriptor.
struct zvc_tls_session_t {
    std::unique_ptr<SSL, SslFree> ssl;
    int descriptor = -1;
    std::string key;           // the daemon's entry in the session cache
    bool ticket_seen = false;  // the daemon issued a session after the handshake
};

namespace {

// The text of the first error in OpenSSL's queue (or fallback when it is empty).
std::string openssl_reason(const char *fallback)
{
    const unsigned long code = ERR_peek_error();
    if (code == 0) return fallback;
    const char *reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Keeps session (taking over its reference) for the next handshakes with the daemon of
// key, dropping the oldest beyond kKeptPerDaemon: true, or false when it was not kept.
bool store_session(const std::string &key, SSL_SESSION *session)
{
    try {
        std::lock_guard<std::mutex> lock(g_tls.cache_mu);
        std::deque<SessionPtr> &kept = g_tls.cache[key];
        kept.emplace_back(session);
        if (kept.size() > kKeptPerDaemon) kept.pop_front();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Keeps the session the daemon issued after a handshake (TLS 1.3 tickets arrive after
// it, TLS 1.2 sessions with it) for the next handshake with the same daemon.
int keep_session(SSL *ssl, SSL_SESSION *issued)
{
    auto *session = static_cast<zvc_tls_session_t *>(SSL_get_app_data(ssl));
    if (session == nullptr) return 0;
    session->ticket_seen = true;
    if (!g_tls.reuse || !SSL_SESSION_is_resumable(issued)) return 0;
    return store_session(session->key, issued) ? 1 : 0;  // 1: the cache holds the reference now
}

// Takes one kept session for key (the newest, which is the furthest from its expiry), or null.
SessionPtr take_session(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_tls.cache_mu);
    auto it = g_tls.cache.find(key);
    if (it == g_tls.cache.end() || it->second.empty()) return nullptr;
    SessionPtr taken = std::move(it->second.back());
    it->second.pop_back();
    return taken;
}

void drop_session(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_tls.cache_mu);
    g_tls.cache.erase(key);
}

// Passphrase callback: encrypted keys are refused (the filter starts unattended).
int no_passphrase(char *, int, int, void *) { return -1; }

// Reads the private key of path into *key, after checking that nobody but root or owner
// owns or can read the file. 0, or -1 after logging why.
int load_key(const char *path, uid_t owner, std::unique_ptr<EVP_PKEY, KeyFree> *key)
{
    const zvc::unique_fd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const int fd = file.get();
    if (fd < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: cannot open key file %s - %s", path, stdlib_error(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: key file %s is not a regular file", path);
        return -1;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: key file %s is readable by group or others (mode %04o) - refused", path,
                static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != owner) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: key file %s belongs to uid %d, not to root or the filter's account (uid %d) - refused",
                path, static_cast<int>(st.st_uid), static_cast<int>(owner));
        return -1;
    }
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxKeyFile) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: key file %s is empty or too large", path);
        return -1;
    }
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    int rc = -1;
    if (got == bytes.size()) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio) key->reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
        if (*key) rc = 0;
        else
            zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: key file %s holds no usable private key (encrypted keys are not "
                    "supported) - %s", path, openssl_reason("unreadable").c_str());
    } else {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: cannot read key file %s", path);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    ERR_clear_error();
    return rc;
}

// Waits until the descriptor is ready for what OpenSSL asked for (SSL_ERROR_WANT_READ or
// _WRITE), within what is left of budget since start: 0, -11, or -13 when the budget ran out.
int wait_for(int descriptor, int want, zvc_timeout_t budget, struct timeval start)
{
    const short event = want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    for (;;) {
        const zvc_timeout_t left = timeout_remaining(budget, start);
        if (left == ZVC_TIMEOUT_EXPIRED) return ZVC_IPC_ERR_TIMEOUT;
        struct pollfd p {descriptor, event, 0};
        const int n = poll(&p, 1, left);
        if (n == 0) return ZVC_IPC_ERR_TIMEOUT;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ZVC_IPC_ERR_SYSTEM;
        }
        // Hang-up and errors are reported by the next OpenSSL call with their reason.
        return 0;
    }
}

// Runs op (an SSL call returning > 0 on success) until it succeeds, waiting for the
// descriptor between tries. 0, -13 when the budget ran out, else -11 with *reason set.
template <typename Op>
int drive(zvc_tls_session_t *s, zvc_timeout_t budget, std::string *reason, Op op)
{
    const struct timeval start = timeout_start(budget);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int ret = op();
        if (ret > 0) return 0;
        const int error = SSL_get_error(s->ssl.get(), ret);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int rc = wait_for(s->descriptor, error, budget, start);
            if (rc == ZVC_IPC_ERR_TIMEOUT) {
                *reason = "timeout expired";
                return rc;
            }
            if (rc != 0) {
                *reason = std::string("poll failed - ") + stdlib_error(errno);
                return rc;
            }
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            *reason = "connection closed by remote side";
        } else if (error == SSL_ERROR_SYSCALL) {
            *reason = errno != 0 ? stdlib_error(errno) : openssl_reason("connection closed by remote side");
        } else {
            const long verify = SSL_get_verify_result(s->ssl.get());
            if (verify != X509_V_OK)
                *reason = std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
            else
                *reason = openssl_reason("protocol error");
        }
        ERR_clear_error();
        return ZVC_IPC_ERR_SYSTEM;
    }
}

// After a full TLS 1.3 handshake the client has sent its certificate, but the daemon's verdict
// on it comes later: an alert, or the session tickets the daemon issues once it accepted
// the client. Waiting for that first message makes a refused client certificate a failed
// connect (the next daemon is tried) instead of a failed request. 0, -11 or -13.
int finish_tls13(zvc_tls_session_t *s, zvc_timeout_t budget, std::string *reason)
{
    if (budget == ZVC_TIMEOUT_INFINITE) budget = kUnlimitedConfirm;
    const struct timeval start = timeout_start(budget);
    while (!s->ticket_seen) {
        ERR_clear_error();
        errno = 0;
        char byte;
        size_t n = 0;
        const int ret = SSL_peek_ex(s->ssl.get(), &byte, 1, &n);
        if (ret == 1) return 0;  // data first: the daemon accepted the client
        const int error = SSL_get_error(s->ssl.get(), ret);
        if (error != SSL_ERROR_WANT_READ) {
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0))
                *reason = "connection closed by remote side after the handshake";
            else if (error == SSL_ERROR_SYSCALL && errno != 0)
                *reason = stdlib_error(errno);
            else
                *reason = openssl_reason("protocol error");
            ERR_clear_error();
            return ZVC_IPC_ERR_SYSTEM;
        }
        if (s->ticket_seen) break;
        const int rc = wait_for(s->descriptor, error, budget, start);
        if (rc == ZVC_IPC_ERR_TIMEOUT) {
            // A daemon that issues no tickets and refused nothing within the wait.
            if (budget == kUnlimitedConfirm) return 0;
            *reason = "timeout expired waiting for the daemon's session ticket";
            return rc;
        }
        if (rc != 0) {
            *reason = std::string("poll failed - ") + stdlib_error(errno);
            return rc;
        }
    }
    return 0;
}

// Whether name is an IPv4 or IPv6 address literal.
bool is_ip_literal(const char *name)
{
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

// The one-line RFC 2253 form of a distinguished name.
std::string name_text(const X509_NAME *name)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

int zvc_tls_setup(const zvc_tls_config_t *config)
{
    ZVC_ASSERT(kModule, config != nullptr);
    zvc_tls_teardown();
    if (config->ca_file == nullptr || config->ca_file[0] == '\0') {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: no CA file given");
        return -1;
    }
    const bool has_cert = config->cert_file != nullptr && config->cert_file[0] != '\0';
    const bool has_key = config->key_file != nullptr && config->key_file[0] != '\0';
    if (has_cert != has_key) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: a client certificate needs its key and a key its certificate");
        return -1;
    }
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: cannot make the TLS context - %s", openssl_reason("no memory").c_str());
        return -1;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Issued sessions are seen (and kept, with reuse) by keep_session; OpenSSL's own
    // client cache is not used.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), keep_session);
    if (SSL_CTX_load_verify_locations(ctx.get(), config->ca_file, nullptr) != 1) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: cannot load CA file %s - %s", config->ca_file,
                openssl_reason("unreadable").c_str());
        ERR_clear_error();
        return -1;
    }
    if (has_cert) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), config->cert_file) != 1) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: cannot load certificate file %s - %s", config->cert_file,
                    openssl_reason("unreadable").c_str());
            ERR_clear_error();
            return -1;
        }
        std::unique_ptr<EVP_PKEY, KeyFree> key;
        if (load_key(config->key_file, config->key_owner, &key) != 0) return -1;
        if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: key file %s does not belong to certificate file %s",
                    config->key_file, config->cert_file);
            ERR_clear_error();
            return -1;
        }
    }
    try {
        g_tls.server_name = config->server_name != nullptr ? config->server_name : "";
    } catch (const std::exception &) {
        return -1;
    }
    g_tls.reuse = config->reuse_sessions != 0;
    g_tls.ctx = std::move(ctx);
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: tls: CA file %s, %s, session reuse %s", config->ca_file,
            has_cert ? "client certificate given" : "no client certificate", g_tls.reuse ? "on" : "off");
    return 0;
}

void zvc_tls_teardown()
{
    {
        std::lock_guard<std::mutex> lock(g_tls.cache_mu);
        g_tls.cache.clear();
    }
    g_tls.ctx.reset();
    g_tls.server_name.clear();
    g_tls.reuse = true;
}

int zvc_tls_ready() { return g_tls.ctx ? 1 : 0; }

int tls_open(int descriptor, const char *host, int port, zvc_timeout_t *budget, zvc_tls_session_t **session)
{
    ZVC_ASSERT(kModule, host != nullptr);
    ZVC_ASSERT(kModule, budget != nullptr);
    ZVC_ASSERT(kModule, session != nullptr);
    *session = nullptr;
    const char *name = g_tls.server_name.empty() ? host : g_tls.server_name.c_str();
    if (!g_tls.ctx) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: handshake with %s:%d failed - no TLS settings", host, port);
        return ZVC_IPC_ERR_TYPE;
    }
    std::unique_ptr<zvc_tls_session_t> s;
    try {
        s = std::make_unique<zvc_tls_session_t>();
        s->key = std::string(host) + ":" + std::to_string(port) + "/" + name;
    } catch (const std::exception &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: no memory for a session");
        return ZVC_IPC_ERR_SYSTEM;
    }
    s->descriptor = descriptor;
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: switching to nonblocking mode failed - %s", stdlib_error(errno));
        return ZVC_IPC_ERR_SYSTEM;
    }
    // The handshake's flights, the request and the reply are small records that wait on
    // each other: without this a record can sit behind Nagle until the peer's delayed ACK.
    const int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ERR_clear_error();
    s->ssl.reset(SSL_new(g_tls.ctx.get()));
    bool ok = s->ssl && SSL_set_fd(s->ssl.get(), descriptor) == 1;
    if (ok) {
        SSL_set_app_data(s->ssl.get(), s.get());
        X509_VERIFY_PARAM *param = SSL_get0_param(s->ssl.get());
        if (is_ip_literal(name)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set1_host(s->ssl.get(), name) == 1 && SSL_set_tlsext_host_name(s->ssl.get(), name) == 1;
        }
    }
    if (!ok) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: cannot prepare the handshake with %s:%d (name %s) - %s", host, port,
                name, openssl_reason("no memory").c_str());
        ERR_clear_error();
        return ZVC_IPC_ERR_SYSTEM;
    }
    if (g_tls.reuse) {
        SessionPtr kept = take_session(s->key);
        if (kept) SSL_set_session(s->ssl.get(), kept.get());
    }
    const struct timeval start = timeout_start(*budget);
    std::string reason;
    int rc = drive(s.get(), *budget, &reason, [&] { return SSL_connect(s->ssl.get()); });
    // A resumed session sent no client certificate: there is no verdict to wait for (its
    // new tickets are read with the reply).
    if (rc == 0 && SSL_version(s->ssl.get()) == TLS1_3_VERSION && !SSL_session_reused(s->ssl.get()))
        rc = finish_tls13(s.get(), timeout_remaining(*budget, start), &reason);
    *budget = timeout_remaining(*budget, start);
    if (rc == 0 && *budget == ZVC_TIMEOUT_EXPIRED) {
        reason = "timeout expired";
        rc = ZVC_IPC_ERR_TIMEOUT;
    }
    if (rc != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: handshake with %s:%d (name %s) failed - %s", host, port, name,
                reason.c_str());
        drop_session(s->key);
        return rc;
    }
    // A TLS 1.2 session may be resumed again and again, and its resumption issues no new
    // one: it goes back for the next handshake.
    if (g_tls.reuse && SSL_session_reused(s->ssl.get()) && SSL_version(s->ssl.get()) < TLS1_3_VERSION) {
        SSL_SESSION *again = SSL_get1_session(s->ssl.get());
        if (again != nullptr && !store_session(s->key, again)) SSL_SESSION_free(again);
    }
    zvc_log(ZVC_LOG_DEBUG, "zvlib: tls: %s with %s:%d (name %s)%s", SSL_get_version(s->ssl.get()), host, port, name,
            SSL_session_reused(s->ssl.get()) ? ", session resumed" : "");
    *session = s.release();
    return 0;
}

namespace {

// One transfer of at most *length bytes by io(&done) within budget: 0 with *length the
// bytes moved, or the error code with *length 0 (logged unless it is the time-out).
template <typename Io>
int transfer(zvc_tls_session_t *session, size_t *length, zvc_timeout_t budget, const char *what, Io io)
{
    size_t done = 0;
    std::string reason;
    const int rc = drive(session, budget, &reason, [&] { return io(&done); });
    if (rc != 0) {
        *length = 0;
        if (rc != ZVC_IPC_ERR_TIMEOUT) zvc_log(ZVC_LOG_ERRORS, "zvlib: tls: %s failed - %s", what, reason.c_str());
        return rc;
    }
    *length = done;
    return 0;
}

}  // namespace

int tls_send(zvc_tls_session_t *session, const void *bytes, size_t *length, zvc_timeout_t budget)
{
    ZVC_ASSERT(kModule, session != nullptr && bytes != nullptr && length != nullptr);
    const size_t want = *length;
    return transfer(session, length, budget, "send",
                    [&](size_t *done) { return SSL_write_ex(session->ssl.get(), bytes, want, done); });
}

int tls_recv(zvc_tls_session_t *session, void *bytes, size_t *length, zvc_timeout_t budget)
{
    ZVC_ASSERT(kModule, session != nullptr && bytes != nullptr && length != nullptr);
    const size_t want = *length;
    return transfer(session, length, budget, "recv",
                    [&](size_t *done) { return SSL_read_ex(session->ssl.get(), bytes, want, done); });
}

bool tls_peer(const zvc_tls_session_t *session, zvc_tls_peer_t *peer)
{
    ZVC_ASSERT(kModule, session != nullptr && peer != nullptr);
    X509 *cert = SSL_get0_peer_certificate(session->ssl.get());
    if (cert == nullptr) return false;
    try {
        peer->subject = name_text(X509_get_subject_name(cert));
        peer->issuer = name_text(X509_get_issuer_name(cert));
        peer->protocol = SSL_get_version(session->ssl.get());
    } catch (const std::exception &) {
        return false;
    }
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return false;
    peer->not_after = timegm(&tm);
    return true;
}

int tls_resumed(const zvc_tls_session_t *session)
{
    ZVC_ASSERT(kModule, session != nullptr);
    return SSL_session_reused(session->ssl.get()) ? 1 : 0;
}

void tls_close(zvc_tls_session_t **session)
{
    if (session == nullptr || *session == nullptr) return;
    std::unique_ptr<zvc_tls_session_t> s(*session);
    *session = nullptr;
    // One try at the closing alert; the socket is closed next whatever it did.
    ERR_clear_error();
    if (SSL_is_init_finished(s->ssl.get())) SSL_shutdown(s->ssl.get());
    ERR_clear_error();
}
